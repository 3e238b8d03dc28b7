#!/usr/bin/env bash
# The boot-time and image-size benchmark (docs/benchmarks.md):
#   scripts/bench.sh [KERNEL] [boot_bench options...]
# KERNEL is a raw kernel image, or an .xz of one (decompressed to a temporary
# file); the default is the shared benchmark kernel next to the checkout.
# Builds the host tools into build-bench/, the loader with each set of flags
# below into build-bench/opt/, and runs build-bench/bin/boot_bench, which
# prints the tables and writes build-bench/bench.json.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

kernel=../shared/bench/kernel-mipsel-6.1-malta.bin.xz
if (($#)) && [[ $1 != -* ]]; then kernel=$1; shift; fi
[ -f "$kernel" ] || { echo "bench: no kernel file $kernel" >&2; exit 2; }

build=${BRISOLT_BENCH_BUILD:-build-bench}
# The loader's flags to compare; the first is the build's default.
default_opt=$(cmake -P cmake/loader_flags.cmake)
opts=("$default_opt" -Os "-Os -mtune=1004kc" -O2 -O3 "-O2 -funroll-loops" "-O2 -mtune=1004kc"
      "-O2 -fno-schedule-insns" "-O2 -mtune=1004kc -fno-schedule-insns")

scripts/setup.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "-DBRISOLT_LOADER_OPT=$default_opt" >/dev/null
cmake --build "$build" --target boot_bench
# Each MIPS build links its test images with the host build's link_image.
link_image=$(cmake -N -L "$build/target" | sed -n 's/^BRISOLT_LINK_IMAGE:[A-Z]*=//p')
[ -x "$link_image" ] || { echo "bench: no link_image in $build" >&2; exit 1; }

builds=()
for opt in "${opts[@]}"; do
    [ "$opt" = "$default_opt" ] && continue
    dir=$build/opt/$(echo "$opt" | sed "s/^-//; s/[^A-Za-z0-9]\{1,\}/_/g")
    cmake -S . -B "$dir" -G Ninja -DBRISOLT_TARGET=ON -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mipsel-linux-gnu.cmake" \
        "-DBRISOLT_LOADER_OPT=$opt" "-DBRISOLT_LINK_IMAGE=$link_image" >/dev/null
    cmake --build "$dir" --target loader bare_decode linker_script >/dev/null
    builds+=(--build "$opt=$root/$dir")
done

tmp=
trap '[ -n "$tmp" ] && rm -f "$tmp"' EXIT
if [[ $kernel == *.xz ]]; then
    tmp=$(mktemp)
    xz -dc "$kernel" >"$tmp"
    raw=$tmp
else
    raw=$kernel
fi

"$build/bin/boot_bench" "$raw" --name "$(basename "$kernel")" "${builds[@]}" "$@"
