#!/usr/bin/env bash
# Configures and builds one build tree.
# Usage: build.sh <build-dir> [--target <t>... --] [extra cmake args...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
jobs=${VEXA_JOBS:-$(nproc)}
targets=()
if [ "${1:-}" = --target ]; then
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do targets+=(--target "$1"); shift; done
  [ $# -gt 0 ] && shift
fi
cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" -j "$jobs" "${targets[@]}"
