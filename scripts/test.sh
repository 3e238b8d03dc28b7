#!/usr/bin/env bash
# Builds everything and runs the whole test suite.
#   scripts/test.sh             into build/
#   scripts/test.sh --sanitize  the host tools and tests under AddressSanitizer
#                               and UndefinedBehaviorSanitizer, into build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = --sanitize ]; then
    scripts/setup.sh
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRISOLT_SANITIZE=ON >/dev/null
    cmake --build build-asan
    ctest --test-dir build-asan --output-on-failure -j "$(nproc)"
    exit
fi
scripts/build.sh
ctest --test-dir build --output-on-failure -j "$(nproc)"
