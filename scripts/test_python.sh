#!/usr/bin/env bash
# The Python step of the test command: builds the module as an abi3 wheel (pip + scikit-build-core,
# reusing the compiler cache of the release build), audits the wheel with abi3audit, installs it
# into a fresh venv with numpy, pytest, mpmath and scipy, and runs pytest over tests/python once,
# in random order on two xdist workers, so that no test leans on what another left behind.
# VEXA_PYTEST_SEED repeats an order. A run that collects no test fails like any other failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
PY=${PYTHON:-python3}
jobs=${VEXA_JOBS:-$(nproc)}
venv="$root/build/python-venv"
wheels="$root/build/python-wheels"

# The wheel's build tree sits at the same depth as build/release, so that with the base directory
# set ccache sees the same relative command lines and the engine is not compiled a second time. It is
# keyed by interpreter and wheel tag, and apart from the tree of a plain `pip install .` (which builds
# without the test seams).
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs

rm -rf "$venv" "$wheels"
"$PY" -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check scikit-build-core numpy pytest \
  pytest-xdist pytest-randomly mpmath scipy abi3audit
"$venv/bin/python" -m pip wheel -q --disable-pip-version-check --no-build-isolation --no-deps -w "$wheels" \
  -C cmake.define.VEXA_PYTHON_TEST_HOOKS=ON -C "build-dir=build/hooks-{cache_tag}-{wheel_tag}" "$root"
"$venv/bin/abi3audit" --strict --summary "$wheels"/*.whl
"$venv/bin/python" -m pip install -q --disable-pip-version-check --no-deps --force-reinstall "$wheels"/*.whl

# A fixed order by default, so that a run can be repeated as it was; VEXA_PYTEST_SEED picks another.
seed=${VEXA_PYTEST_SEED:-1213}
echo "test_python: pytest in random order, seed $seed (VEXA_PYTEST_SEED=$seed repeats it)"
status=0
(cd "$root/tests/python" &&
  "$venv/bin/python" -m pytest -q -p no:cacheprovider -p randomly "--randomly-seed=$seed" -n 2 .) || status=$?
if [ "$status" = 5 ]; then
  echo "test_python: pytest collected no tests" >&2
fi
"$venv/bin/python" "$root/examples/black_scholes.py" >/dev/null || status=$?
exit "$status"
