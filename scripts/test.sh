#!/usr/bin/env bash
# Runs every test: the engine tests (GoogleTest under ctest) in a release build, with the benchmark
# sources compiled (not linked) so that they keep up with the engine; the Python module built as a
# wheel and tested with pytest in a venv; the AArch64 lane (the engine cross-built, its arm64 tests
# under qemu); then the sanitizer-labelled tests again under AddressSanitizer + UndefinedBehavior-
# Sanitizer, in a tree that builds just those programs. Ends with each stage's time and the count of
# tests skipped for want of a host feature (AVX-512, AArch64 tools).
# VEXA_SANITIZE=0 skips the sanitizer pass; VEXA_SANITIZE=only runs nothing else; VEXA_CROSS=0 skips
# the AArch64 lane; VEXA_JOBS=N limits the parallel jobs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${VEXA_JOBS:-$(nproc)}
mode=${VEXA_SANITIZE:-1}
# One base directory for every build tree, so the Python wheel's build reuses the release objects.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}

times=()
junits=()
summary() {
  local status=$?
  echo "== test command: stage times"
  local t
  for t in "${times[@]}"; do echo "  $t"; done
  if [ ${#junits[@]} -gt 0 ]; then python3 "$root/scripts/host_skips.py" "${junits[@]}" || true; fi
  [ "$status" = 0 ] || echo "== test command FAILED (exit $status)"
}
trap summary EXIT
stage() {
  local name=$1; shift
  local start=$SECONDS
  "$@"
  times+=("$(printf '%-22s %5d s' "$name" $((SECONDS - start)))")
}

stage setup bash "$root/scripts/setup.sh"

if [ "$mode" != only ]; then
  stage "release build" bash "$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=Release \
    -DVEXA_BUILD_TESTS=ON -DVEXA_BENCH_COMPILE_ONLY=ON
  rm -f "$root/build/release/junit.xml"
  junits+=("$root/build/release/junit.xml")
  stage "release ctest" bash -c "cd '$root/build/release' && ctest --output-on-failure -j '$jobs' --timeout 600 \
    --output-junit junit.xml"
  stage python env VEXA_JOBS="$jobs" bash "$root/scripts/test_python.sh"
  # The AArch64 lane: the engine cross-built, its arm64-labelled tests run under qemu.
  if [ "${VEXA_CROSS:-1}" != 0 ]; then
    junits+=("$root/build/aarch64/junit.xml")
    stage "aarch64 lane" env VEXA_JOBS="$jobs" bash "$root/scripts/cross_aarch64.sh"
  fi
fi

if [ "$mode" != 0 ]; then
  # Unoptimised with line tables only: -O1 doubles the compile time of this pass (which is most of it)
  # for a shorter run, and full debug information slows every link; the reports keep file and line.
  stage "sanitizer build" bash "$root/scripts/build.sh" "$root/build/asan" --target vexa_sanitize_tests -- \
    -DCMAKE_BUILD_TYPE=Debug -DVEXA_BUILD_TESTS=ON -DVEXA_SANITIZE=ON \
    "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O0 -g1"
  rm -f "$root/build/asan/junit.xml"
  junits+=("$root/build/asan/junit.xml")
  stage "sanitizer ctest" bash -c "cd '$root/build/asan' && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --output-on-failure -j '$jobs' -L sanitize --timeout 900 --output-junit junit.xml"
fi
