#!/usr/bin/env bash
# Runs every test: the engine tests (GoogleTest under ctest) in a release build, then the
# sanitizer-labelled tests again under AddressSanitizer + UndefinedBehaviorSanitizer; the Python
# module is built as a wheel and tested with pytest in a venv after the release tests, then the
# AArch64 lane runs the cross-built engine tests under qemu.
# VEXA_SANITIZE=0 skips the sanitizer pass; VEXA_SANITIZE=only runs nothing else.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
jobs=${VEXA_JOBS:-$(nproc)}
mode=${VEXA_SANITIZE:-1}
# One base directory for every build tree, so the Python wheel's build reuses the release objects.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}

if [ "$mode" != only ]; then
  bash "$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DVEXA_BUILD_TESTS=ON -DVEXA_BUILD_BENCH=ON
  (cd "$root/build/release" && ctest --output-on-failure -j "$jobs" --timeout 600)
  VEXA_JOBS=$jobs bash "$root/scripts/test_python.sh"
  # The AArch64 lane: the engine cross-built, its arm64-labelled tests run under qemu (VEXA_CROSS=0 skips it).
  if [ "${VEXA_CROSS:-1}" != 0 ]; then VEXA_JOBS=$jobs bash "$root/scripts/cross_aarch64.sh"; fi
fi

if [ "$mode" != 0 ]; then
  bash "$root/scripts/build.sh" "$root/build/asan" -DCMAKE_BUILD_TYPE=Debug -DVEXA_BUILD_TESTS=ON -DVEXA_SANITIZE=ON
  (cd "$root/build/asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     ctest --output-on-failure -j "$jobs" -L sanitize --timeout 900)
fi
