#!/usr/bin/env bash
# Builds everything, packs the demo kernel into a boot image and boots it in
# the emulator, showing the whole console from the loader's banner to the
# demo kernel's greeting.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
build/bin/mkbootimg --kernel build/target/demo/demo_kernel.bin --output build/demo.img --map
echo
build/bin/bootsim build/demo.img --follow-kernel --stats \
    --a0 0x00000001 --a1 0x8ff00000 --a2 0x00000000 --a3 0x12345678
