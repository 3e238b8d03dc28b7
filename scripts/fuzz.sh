#!/usr/bin/env bash
# A long fuzzing run of one target:
#   scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]
# TARGET is header_decode (header step and decoder adapter against the
# reference model), boot_image (bootsim's image loading) or payload (the
# packer's payload validation). The seeds come from fuzz/corpus/TARGET; what
# the run finds is kept in build/fuzz/corpus/TARGET for the next run, and a
# crashing input is written to build/fuzz/crashes/. Extra options go to
# libFuzzer, e.g. -fork=8 to use eight cores. BUILD=DIR uses another build.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 2 ]; then
    echo "usage: scripts/fuzz.sh header_decode|boot_image|payload SECONDS [libFuzzer options...]" >&2
    exit 2
fi
target=$1 seconds=$2
shift 2
build=${BUILD:-build}
fuzzer=$build/bin/fuzz_$target
if [ ! -x "$fuzzer" ] || [ ! -d "fuzz/corpus/$target" ]; then
    echo "fuzz.sh: no fuzz target '$target' in $build/bin (it needs clang and libFuzzer:" \
         "scripts/setup.sh, then scripts/build.sh)" >&2
    exit 2
fi
mkdir -p "$build/fuzz/corpus/$target" "$build/fuzz/crashes"
exec "$fuzzer" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz/crashes/$target-" "$@" "$build/fuzz/corpus/$target" "fuzz/corpus/$target"
