#!/usr/bin/env bash
# The clang check: builds the engine, the example and the engine tests with clang (Debian's
# clang-19, installed when missing) into build/clang, every file with -Werror so that a clang
# warning fails the check as an error does, and runs the tests there with ctest (the install test
# builds the example against the installed engine with clang too).
# VEXA_JOBS=N limits the parallel jobs; VEXA_CLANG_BUILD_TYPE picks the build type (Release).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
jobs=${VEXA_JOBS:-$(nproc)}

if ! command -v clang++-19 >/dev/null 2>&1; then
  echo "check_clang: installing Debian packages: clang-19"
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang-19 >/dev/null
fi

export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
dir="$root/build/clang"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${VEXA_CLANG_BUILD_TYPE:-Release}" -DVEXA_BUILD_TESTS=ON \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build "$dir" -j "$jobs"
(cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
