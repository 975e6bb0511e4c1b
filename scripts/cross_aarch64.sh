#!/usr/bin/env bash
# Cross-builds the engine and the example for AArch64 Linux and runs the example under qemu-user.
# Installs Debian's cross compiler and qemu-user when missing. Not part of the CI test run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
need=()
command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 || need+=(g++-aarch64-linux-gnu)
command -v qemu-aarch64 >/dev/null 2>&1 || need+=(qemu-user)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi
cmake -S "$root" -B "$root/build/aarch64" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
      -DVEXA_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/aarch64" -j "${VEXA_JOBS:-$(nproc)}" --target vexa-ng vexa_example
qemu-aarch64 -L /usr/aarch64-linux-gnu "$root/build/aarch64/examples/vexa_example"
