#!/usr/bin/env bash
# Installs a built tree into a temporary prefix, checks that exactly the library (with its soname
# and version links), the public headers and the package files land there (no header declaring an
# export only the Python module calls), then builds the main
# example as an outside project against that prefix, once through find_package and once through
# pkg-config, and runs both builds (each exits non-zero when its figures are off); then, at -O0 and
# at -O2, builds the README's six C++ programs through pkg-config and checks what they print, builds
# and runs the Monte Carlo example (it exits non-zero when its replays disagree with its references),
# a client that composes the README's first three programs as functions on the value cells in one
# recording, the README's derivative check on a model with a small sensitivity, and the README's
# check on branch arms that act outside masked assignments. The derivative
# check (step() and agrees()) must stand word for word in every program that copies it.
#
# Usage: install_and_consume.sh <build-dir> <source-dir> <c++ compiler> <libdir> <includedir>
#                               <linker name> <soname> <real name>
set -euo pipefail
build=$1 src=$2 cxx=$3 libdir=$4 includedir=$5 linker_name=$6 soname=$7 real_name=$8

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vexa-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/prefix"
fail() { echo "install_and_consume: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log" >&2; fail "install failed"; }

# The installed files, exactly.
{
  printf '%s\n' "$libdir/$linker_name" "$libdir/$soname" "$libdir/$real_name" "$libdir/pkgconfig/vexa-ng.pc"
  for f in vexa-ng-config.cmake vexa-ng-config-version.cmake vexa-ng-targets.cmake vexa-ng-targets-*.cmake; do
    printf '%s\n' "$libdir/cmake/vexa-ng/$f"
  done
  (cd "$src/include" && find vexaNG -name '*.h' | sed "s|^|$includedir/|")
} | sort >"$tmp/expected"
(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort) >"$tmp/installed"
# The per-configuration targets file is named by the build type: match it by pattern.
sed -i "s|^$libdir/cmake/vexa-ng/vexa-ng-targets-[a-z]*\.cmake\$|$libdir/cmake/vexa-ng/vexa-ng-targets-*.cmake|" "$tmp/installed"
diff -u "$tmp/expected" "$tmp/installed" >&2 || fail "the installed files differ from the library, headers and package files"
[ -L "$prefix/$libdir/$linker_name" ] && [ -L "$prefix/$libdir/$soname" ] || fail "the soname and linker names are not links"
objdump -p "$prefix/$libdir/$real_name" | grep -Eq "SONAME +$soname\$" || fail "the library's SONAME is not $soname"
# The exports only the Python module calls stay out of the installed headers (their arguments follow the
# module); the names the headers once gave two of them still answer, with the arguments they had there.
! grep -rqE "ForwardAtRecording|VEXAPI_Internal_" "$prefix/$includedir" || fail "an installed header declares a module-only export"
exports=$(nm -D --defined-only "$prefix/$libdir/$real_name")
grep -q " T VEXAPI_Ctl_CBLMForwardAtRecording\$" <<<"$exports" ||
  fail "the library lost VEXAPI_Ctl_CBLMForwardAtRecording, which programs built against an earlier header call"

# An outside CMake project: find_package(vexa-ng) and the imported target vexa-ng::vexa-ng.
cmake -S "$src/tests/install/consumer" -B "$tmp/cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  -DVEXA_EXAMPLE_SOURCE="$src/examples/black_scholes.cpp" >"$tmp/cmake.log" 2>&1 ||
  { cat "$tmp/cmake.log" >&2; fail "the outside project did not configure"; }
grep -q "from $prefix/$libdir/cmake/vexa-ng" "$tmp/cmake.log" || { cat "$tmp/cmake.log" >&2; fail "find_package found another vexa-ng"; }
cmake --build "$tmp/cmake" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log" >&2; fail "the outside project did not build"; }
"$tmp/cmake/black_scholes" >"$tmp/run.log" 2>&1 || { cat "$tmp/run.log" >&2; fail "the find_package build failed its run"; }

# The same program through pkg-config alone: only the prefix's vexa-ng.pc is seen.
command -v pkg-config >/dev/null 2>&1 || fail "pkg-config is missing (scripts/setup.sh installs it)"
export PKG_CONFIG_LIBDIR="$prefix/$libdir/pkgconfig" PKG_CONFIG_PATH=
[ "$(pkg-config --variable=prefix vexa-ng)" = "$prefix" ] || fail "vexa-ng.pc does not name the install prefix"
read -r -a flags <<<"$(pkg-config --cflags --libs vexa-ng)"
"$cxx" -std=c++20 -O2 -Wall -Wextra -o "$tmp/black_scholes_pc" "$src/examples/black_scholes.cpp" "${flags[@]}" \
  -Wl,-rpath,"$(pkg-config --variable=libdir vexa-ng)" || fail "the pkg-config build failed"
"$tmp/black_scholes_pc" >"$tmp/run.log" 2>&1 || { cat "$tmp/run.log" >&2; fail "the pkg-config build failed its run"; }

# The README's C++ programs, as a reader copies them: the cpp blocks of its C++ section, built
# through pkg-config at the SDK's own standard (C++17) and run.
readme_cpp() {  # <n> <file>: the n-th cpp block of the section
  awk -v want="$1" '/^## Using the installed library from C\+\+/ { section = 1; next }
       section && /^## / { exit }
       section && /^```cpp$/ { n++; if (n == want) block = 1; next }
       block && /^```$/ { exit }
       block { print }' "$src/README.md" >"$2"
  [ -s "$2" ] || fail "the README's C++ section lost its program $1"
}
build_readme_cpp() {  # <source> <binary> <log> [<optimisation>] [<more compiler arguments>...]
  "$cxx" -std=c++17 "${4:--O2}" -Wall -Wextra -Werror -o "$2" "$1" "${@:5}" "${flags[@]}" \
    -Wl,-rpath,"$(pkg-config --variable=libdir vexa-ng)" || fail "the README's C++ program $1 did not build (${4:--O2})"
  "$2" >"$3" 2>&1 || { cat "$3" >&2; fail "the README's C++ program $1 failed (${4:--O2})"; }
}
# The lines a program's "It prints:" comment lists; a line that ends in "..." stands for every line
# that begins with the text before it.
same_as_comment() {  # <source> <log>
  awk '/\/\/ It prints:$/ { on = 1; next } on && /^ *\/\/   / { sub(/^ *\/\/   /, ""); print; next } on { exit }' \
    "$1" >"$1.expected"
  [ -s "$1.expected" ] || fail "the README's program $1 lost the comment with the lines it prints"
  awk 'NR == FNR { want[FNR] = $0; n = FNR; next }
       { m++; w = want[FNR]; if (w ~ /\.\.\.$/) { w = substr(w, 1, length(w) - 3); bad += index($0, w) != 1 } else bad += $0 != w }
       END { exit bad || m != n }' "$1.expected" "$2" ||
    { diff -u "$1.expected" "$2" >&2; fail "the README's program $1 printed other lines than its comment says"; }
}
# The derivative check as the path program defines it: from "double step(" to the close of agrees().
derivative_check() { awk '/^double step\(/ { on = 1 } on { print } on && /^}/ { exit }' "$1"; }

# The derivative check of the path program (the third), word for word in the programs, the examples
# and the tests that copy it; the small-sensitivity test below compiles it from the README.
readme_cpp 3 "$tmp/readme_paths.cpp"
derivative_check "$tmp/readme_paths.cpp" >"$tmp/readme_check.h"
[ "$(wc -l <"$tmp/readme_check.h")" -ge 3 ] || fail "the README's path program lost its derivative check (step and agrees)"
readme_cpp 4 "$tmp/readme_chain.cpp"
readme_cpp 5 "$tmp/readme_solver.cpp"
readme_cpp 7 "$tmp/readme_fit.cpp"  # the sixth is a fragment of the fifth, not a program
for copy in "$tmp/readme_chain.cpp" "$tmp/readme_solver.cpp" "$tmp/readme_fit.cpp" \
            "$src/examples/monte_carlo_paths.cpp" "$src/tests/install/readme_composed.cpp"; do
  derivative_check "$copy" | diff -u "$tmp/readme_check.h" - >&2 ||
    fail "$copy does not hold the README's derivative check (step and agrees) word for word"
done

# Every program below is built and run at -O0 and at -O2: which memory a local reuses depends on
# the optimisation level, and a binding left wrong shows at one level and not at the other.
for opt in -O0 -O2; do

# The first (straight-line code): its third line must be the one its comment gives.
readme_cpp 1 "$tmp/readme.cpp"
build_readme_cpp "$tmp/readme.cpp" "$tmp/readme_cpp" "$tmp/readme.log" "$opt"
expected=$(sed -n 's|^ *// \(x=1\.0 out=[^(]*[^ (]\) *(the third line of four)$|\1|p' "$tmp/readme.cpp")
[ -n "$expected" ] || fail "the README's C++ program lost the comment with its third line"
[ "$(wc -l <"$tmp/readme.log")" = 4 ] && [ "$(sed -n 3p "$tmp/readme.log")" = "$expected" ] ||
  { cat "$tmp/readme.log" >&2; fail "the README's C++ program printed other lines than its comment says ($expected)"; }

# The second (a loop with a branch a replay re-decides per lane): it prints exactly the lines its
# closing comment lists, one per lane, in order.
readme_cpp 2 "$tmp/readme_branch.cpp"
build_readme_cpp "$tmp/readme_branch.cpp" "$tmp/readme_branch" "$tmp/readme_branch.log" "$opt"
sed -n 's|^ *//   \(x=[^ ]* y=[^ ]* dy/dx=[^ ]*\).*$|\1|p' "$tmp/readme_branch.cpp" >"$tmp/readme_branch.expected"
[ "$(wc -l <"$tmp/readme_branch.expected")" = 4 ] || fail "the README's branch program lost the comment with its four lines"
diff -u "$tmp/readme_branch.expected" "$tmp/readme_branch.log" >&2 ||
  fail "the README's branch program printed other lines than its comment says"

# The third (a path loop as a function, with the self-check), the fourth (an if/else chain with the
# branch scopes, replayed on lanes that take different arms), the fifth (a Newton block, replayed on
# lanes of which one fails, its failures read) and the seventh block (a least-squares fit recorded
# once, replayed on lanes of other data, each lane's verdict and d b / d y against re-fits): each
# prints the lines listed under its "It prints:" comment and exits non-zero when its figures are off.
for n in paths chain solver fit; do
  build_readme_cpp "$tmp/readme_$n.cpp" "$tmp/readme_$n" "$tmp/readme_$n.log" "$opt"
  same_as_comment "$tmp/readme_$n.cpp" "$tmp/readme_$n.log"
done

# The Monte Carlo example, as a reader builds it: it exits non-zero when a replay disagrees with its
# reference, and says so on its last line.
build_readme_cpp "$src/examples/monte_carlo_paths.cpp" "$tmp/monte_carlo_paths" "$tmp/monte_carlo_paths.log" "$opt"
[ "$(tail -n 1 "$tmp/monte_carlo_paths.log")" = "The replays agree with the references." ] ||
  { cat "$tmp/monte_carlo_paths.log" >&2; fail "the Monte Carlo example did not end with its agreement line ($opt)"; }

# The README's three programs as functions composed in one recording, on the value cells: it exits
# non-zero when its tape disagrees with the functions run without a recording.
build_readme_cpp "$src/tests/install/readme_composed.cpp" "$tmp/readme_composed" "$tmp/readme_composed.log" "$opt"
[ "$(tail -n 1 "$tmp/readme_composed.log")" = "The composed programs' tape is right." ] ||
  { cat "$tmp/readme_composed.log" >&2; fail "the README's programs composed in one recording did not end with their agreement line ($opt)"; }

# The README's derivative check on a small sensitivity: it passes the right tape and fails the one
# that read an input as a constant.
build_readme_cpp "$src/tests/install/self_check.cpp" "$tmp/self_check" "$tmp/self_check.log" "$opt" -I"$tmp"
[ "$(tail -n 1 "$tmp/self_check.log")" = "The derivative check tells the right tape from the wrong one." ] ||
  { cat "$tmp/self_check.log" >&2; fail "the README's derivative check did not tell the right tape from the wrong one ($opt)"; }

# The README's check on branch arms that act outside masked assignments (an update in place, a
# counter, a push_back): it fails each such tape, which agrees with its own recording, and passes the
# same models written with masked assignments.
build_readme_cpp "$src/tests/install/branch_arm_check.cpp" "$tmp/branch_arm_check" "$tmp/branch_arm_check.log" "$opt" -I"$tmp"
[ "$(tail -n 1 "$tmp/branch_arm_check.log")" = "The check finds the tapes whose arms act outside masked assignments." ] ||
  { cat "$tmp/branch_arm_check.log" >&2; fail "the README's check did not find the branch-arm tapes ($opt)"; }
done
echo "install_and_consume: installed $(wc -l <"$tmp/installed") files; both outside builds, the README's six C++ programs, the Monte Carlo example, the programs composed on cells, the derivative check on a small sensitivity and the check on branch arms ran at -O0 and -O2"
