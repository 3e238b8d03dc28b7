#!/usr/bin/env bash
# Builds everything, packs the demo kernel into a boot image and boots it in
# the emulator, showing the whole console.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
echo "demo: the boot flow is not built yet; the start-up image was built at build/target/tests/target/startup_probe_image.bin"
