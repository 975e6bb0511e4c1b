#!/usr/bin/env bash
# The AArch64 lane: cross-builds the engine, the example and the engine's tests labelled arm64 for
# AArch64 Linux (GoogleTest built from Debian's source package with the cross compiler), runs the
# example and those tests under qemu-user, the tests against interpreter results that a native
# build of the same test program writes first. Installs Debian's cross compiler and binutils,
# qemu-user and the GoogleTest sources when missing.
#   VEXA_JOBS   build jobs (default: all cores)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${VEXA_JOBS:-$(nproc)}
need=()
command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 || need+=(g++-aarch64-linux-gnu)
command -v aarch64-linux-gnu-as >/dev/null 2>&1 || need+=(binutils-aarch64-linux-gnu)
command -v qemu-aarch64 >/dev/null 2>&1 || need+=(qemu-user)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
command -v g++ >/dev/null 2>&1 || need+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi
toolchain="$root/cmake/aarch64-linux-gnu.cmake"
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

# GoogleTest for the target, from source, installed into the build tree.
gtest="$root/build/aarch64-gtest"
if [ ! -f "$gtest/install/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B "$gtest/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -Wno-dev -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -DCMAKE_INSTALL_PREFIX="$gtest/install" \
        "${launcher[@]}" >/dev/null
  cmake --build "$gtest/build" -j "$jobs" >/dev/null
  cmake --install "$gtest/build" >/dev/null
fi

cmake -S "$root" -B "$root/build/aarch64" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DVEXA_BUILD_TESTS=ON -DGTest_DIR="$gtest/install/lib/cmake/GTest" \
      -DCMAKE_FIND_ROOT_PATH="/usr/aarch64-linux-gnu;$gtest/install" >/dev/null
cmake --build "$root/build/aarch64" -j "$jobs" --target vexa-ng vexa_example vexa_arm64_tests
qemu-aarch64 -L /usr/aarch64-linux-gnu "$root/build/aarch64/examples/vexa_example"

# The native interpreter's results of the cross-checked segments, for the emulated run to compare.
native="$root/build/release"
[ -f "$native/build.ninja" ] || cmake -S "$root" -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXA_BUILD_TESTS=ON >/dev/null
cmake --build "$native" -j "$jobs" --target test_a64_segments
results="$root/build/aarch64/a64_interpreter_results.bin"
VEXA_A64_RESULTS_OUT="$results" "$native/tests/engine/processor/test_a64_segments" \
  --gtest_filter='A64Native.*' >/dev/null
# AArch64 assembly text kernels are built by the installer with VEXANG_PROC_CC: the cross compiler.
VEXA_A64_RESULTS_IN="$results" QEMU_LD_PREFIX=/usr/aarch64-linux-gnu \
  VEXANG_PROC_CC="aarch64-linux-gnu-gcc -shared -fPIC {FLAGS} -o {OUT} {IN}" \
  ctest --test-dir "$root/build/aarch64" -L arm64 -j "$jobs" --output-on-failure --output-junit junit.xml
