#!/usr/bin/env bash
# The full damaged-payload sweep: 500 seeded variants of a real kernel's
# payload, each booted in the emulator, with the count of each ending.
#   scripts/sweep.sh [--variants N] [--seed S] [--kernel FILE] [--kernel-bytes N] [--threads N]
# BUILD=DIR uses another build directory (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
[ -x "$build/bin/payload_sweep" ] || scripts/build.sh
exec "$build/bin/payload_sweep" --variants 500 "$@"
