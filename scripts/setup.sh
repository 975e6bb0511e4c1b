#!/usr/bin/env bash
# Installs whatever the build and the tests need and is missing on this machine (Debian + PyPI).
set -euo pipefail

apt_pkgs=()
have_header() { [ -f "/usr/include/$1" ]; }
command -v g++ >/dev/null 2>&1      || apt_pkgs+=(g++)
command -v objdump >/dev/null 2>&1  || apt_pkgs+=(binutils)
command -v aarch64-linux-gnu-objdump >/dev/null 2>&1 || apt_pkgs+=(binutils-aarch64-linux-gnu)
command -v ccache >/dev/null 2>&1   || apt_pkgs+=(ccache)
# The install test builds the example against the installed engine through pkg-config too.
command -v pkg-config >/dev/null 2>&1 || apt_pkgs+=(pkgconf)
have_header gtest/gtest.h           || apt_pkgs+=(libgtest-dev)
have_header gmock/gmock.h           || apt_pkgs+=(libgmock-dev)
have_header benchmark/benchmark.h   || apt_pkgs+=(libbenchmark-dev)
have_header minpack.h               || apt_pkgs+=(minpack-dev)
# ADOL-C, the peer of the side-by-side benchmark (bench_peers); the example alone does not need it.
[ "${VEXA_SETUP_EXAMPLE_ONLY:-0}" = 1 ] || have_header adolc/adolc.h || apt_pkgs+=(libadolc-dev)
# The Python module's test step builds in a venv against the interpreter's headers.
"${PYTHON:-python3}" -c "import ensurepip, venv" >/dev/null 2>&1 || apt_pkgs+=(python3-venv)
"${PYTHON:-python3}" -c "import os, sysconfig; assert os.path.exists(os.path.join(sysconfig.get_paths()['include'], 'Python.h'))" \
  >/dev/null 2>&1 || apt_pkgs+=(python3-dev)

if [ ${#apt_pkgs[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${apt_pkgs[*]}"
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${apt_pkgs[@]}" >/dev/null
fi

PY=${PYTHON:-python3}
pip_pkgs=()
command -v cmake >/dev/null 2>&1 || pip_pkgs+=(cmake)
command -v ninja >/dev/null 2>&1 || pip_pkgs+=(ninja)
for mod in mpmath numpy pytest; do
  "$PY" -c "import $mod" >/dev/null 2>&1 || pip_pkgs+=("$mod")
done
if [ ${#pip_pkgs[@]} -gt 0 ]; then
  echo "setup: installing Python packages: ${pip_pkgs[*]}"
  "$PY" -m pip install -q "${pip_pkgs[@]}"
  hash -r
fi
