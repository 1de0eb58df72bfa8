#!/usr/bin/env bash
# The target and the installed package.
#
# 1. Cross-builds the library, its stand-ins and the whole test suite for
#    64-bit Arm (preset aarch64) and runs the tests under qemu-aarch64.
# 2. Installs the host release build into a scratch prefix and builds and
#    runs a program against it (CTest label "install").
#
# Installs the Debian packages it needs when they are missing (as root).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build pkg-config googletest android-liblog-dev
          g++-aarch64-linux-gnu qemu-user android-liblog-dev:arm64)
missing=()
for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ $status == *"ok installed" ]] || missing+=("$package")
done
if ((${#missing[@]})); then
    echo "Installing ${missing[*]}"
    dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
fi

start=$SECONDS
cmake --preset aarch64
cmake --build --preset aarch64
# One test at a time: under qemu every test costs a whole core, and the
# unit tests count the process's threads, which qemu's own make noisy.
ctest --preset aarch64
echo "aarch64: configured, built and tested in $((SECONDS - start)) s"

cmake --preset release
cmake --build --preset release
ctest --preset release -L install
