#!/usr/bin/env bash
# Builds the engine and the main example (nothing else: no tests, no benchmarks) and runs it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
VEXA_SETUP_EXAMPLE_ONLY=1 bash "$root/scripts/setup.sh"
dir="$root/build/release"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j "${VEXA_JOBS:-$(nproc)}" --target vexa_example
"$dir/examples/vexa_example"
