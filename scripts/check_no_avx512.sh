#!/usr/bin/env bash
# Proves on any x86-64 host that the engine's tests pass where AVX-512 is missing, in two runs over
# the release tree's test programs:
#   1. natively, every ctest test with VEXANG_HOST_ISA_DISABLE=avx512: the engine's probes, and the
#      tests' host questions that go through them, answer "no AVX-512";
#   2. the compile, processor and codegen test programs under qemu-x86_64 -cpu Haswell (AVX2 and FMA,
#      no AVX-512): there an EVEX instruction raises SIGILL, so a test that runs AVX-512 code without
#      asking the host first fails even when this host has AVX-512.
# Builds the release tree with tests when missing; installs qemu-user when missing.
#   VEXA_JOBS            parallel programs (default: all cores)
#   VEXA_QEMU_ALL=1      run every engine test program under qemu, not only the three areas
#   VEXA_QEMU_ONLY=1     skip the native run
# usage: check_no_avx512.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build/release}
jobs=${VEXA_JOBS:-$(nproc)}
if [ "$(uname -m)" != x86_64 ]; then
  echo "check_no_avx512: an x86-64 host is needed" >&2
  exit 2
fi
if ! command -v qemu-x86_64 >/dev/null 2>&1; then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq qemu-user >/dev/null
fi
if [ ! -f "$dir/build.ninja" ]; then
  bash "$root/scripts/setup.sh"
  bash "$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=Release -DVEXA_BUILD_TESTS=ON
else
  cmake --build "$dir" -j "$jobs"
fi
start=$(date +%s)
status=0

if [ "${VEXA_QEMU_ONLY:-0}" != 1 ]; then
  echo "== natively, with VEXANG_HOST_ISA_DISABLE=avx512"
  (cd "$dir" && VEXANG_HOST_ISA_DISABLE=avx512 ctest -j "$jobs" --timeout 600 --output-on-failure \
     --output-junit "$dir/no_avx512_junit.xml" >"$dir/no_avx512_ctest.log" 2>&1) || status=1
  tail -n 3 "$dir/no_avx512_ctest.log"
  [ "$status" = 0 ] || grep -E "\(Failed|\(SEGFAULT|\(Subprocess|\(Timeout|\(ILLEGAL" "$dir/no_avx512_ctest.log" || true
  python3 "$root/scripts/host_skips.py" "$dir/no_avx512_junit.xml"
fi

# Haswell without the features qemu's TCG lacks (it warns of each on standard error, which the tests
# that compare a child's standard error byte for byte would see).
cpu=Haswell,-pcid,-x2apic,-tsc-deadline,-hle,-rtm,-invpcid
echo "== under qemu-x86_64 -cpu $cpu"
if [ "${VEXA_QEMU_ALL:-0}" = 1 ]; then
  areas=("$dir"/tests/engine)
else
  areas=("$dir"/tests/engine/compile "$dir"/tests/engine/processor "$dir"/tests/engine/codegen)
fi
# qemu 7.2's AVX2 emulation gives other lower bounds than AVX2 hardware for the gather-based searches
# (these pass natively, also with VEXANG_HOST_ISA_DISABLE=avx512, where the engine takes the same
# code path): they are left out here, and named.
qemu_excluded="*LowerBoundTableBothStrides*:*LowerBoundOverContiguousCellsRowsAndScatteredVariables*"
qemu_excluded+=":Ids/TextArrays.CompiledTapesReplayAsTheInterpreter/id3:Ids/TextArrayEdges.ClampsSearchesAndLanes/id3"
# The step programs' own evaluation runs no extension code, and takes most of an hour emulated.
qemu_excluded+=":AsmRoutinePrograms.*"
echo "left out under qemu (see above; all run natively): $qemu_excluded"
logs="$dir/no_avx512_qemu"
rm -rf "$logs"; mkdir -p "$logs"
mapfile -t programs < <(find "${areas[@]}" -maxdepth 2 -type f -name 'test_*' -perm -u+x | sort)
# The programs run one after the other per slot; each writes its own log.
printf '%s\n' "${programs[@]}" | xargs -P "$jobs" -I{} bash -c '
  prog={}; name=$(basename "$prog"); log='"$logs"'/$name.log
  if (cd "$(dirname "$prog")" && VEXA_TEST_CHILD_LAUNCHER="qemu-x86_64 -cpu '"$cpu"'" \
        qemu-x86_64 -cpu '"$cpu"' "$prog" --gtest_brief=1 --gtest_filter="-'"$qemu_excluded"'") >"$log" 2>&1; then
    echo "ok      $name"
  else
    echo "FAILED  $name (exit $?; see $log)"; exit 1
  fi' || status=1
grep -h "\[host-skip\]" "$logs"/*.log | sed -E 's/ of processor kind [0-9]+| of backend id [0-9]+//' | sed -E 's/^\[  SKIPPED \] //' | sort | uniq -c | sort -rn | head -n 20 || true
echo "check_no_avx512: ${#programs[@]} programs under qemu; $(( $(date +%s) - start )) s in all; status $status"
exit "$status"
