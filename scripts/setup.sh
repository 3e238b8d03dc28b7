#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, and only
# those that are missing; safe to run any number of times.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config git xz-utils
    g++-mipsel-linux-gnu binutils-mipsel-linux-gnu   # the loader's tool chain
    libunicorn-dev                                   # the emulator
    lzma-dev                                         # the LZMA SDK decoder sources
    liblzma-dev                                      # the payload encoder
    libgtest-dev
    clang libclang-rt-14-dev                         # the fuzz targets (libFuzzer, sanitizers)
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
    sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "setup: installing ${missing[*]}"
    "${sudo[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
