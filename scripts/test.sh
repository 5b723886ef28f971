#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
#   scripts/test.sh                 normal build in build/
#   scripts/test.sh --sanitize      C++ tests under ASan + UBSan in build-asan/
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh

# Lets a fresh clone at another path reuse the compiler cache.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1

jobs=$(nproc)
build=build
extra=()
ctest_args=()
if [[ "${1:-}" == "--sanitize" ]]; then
  build=build-asan
  extra=(-DLATHE_SANITIZE=ON -DLATHE_BUILD_NODE=OFF)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${extra[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" "${ctest_args[@]}"
