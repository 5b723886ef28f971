#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each one.
#   scripts/fuzz.sh                 a short, repeatable smoke run (fixed seed and run count)
#   scripts/fuzz.sh NAME SECONDS    fuzz one target for that long
# A target's seeds in fuzz/seeds/NAME/ (see make_seeds.py there) start both
# runs; new inputs go to a scratch folder, never into the seeds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DLATHE_BUILD_FUZZ=ON -DLATHE_BUILD_TESTS=OFF -DLATHE_BUILD_NODE=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)"

seeds_of() {
  if [[ -d "fuzz/seeds/$1" ]]; then echo "fuzz/seeds/$1"; fi
}

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
if [[ $# -ge 1 ]]; then
  # shellcheck disable=SC2046
  "build-fuzz/fuzz/$1" -max_total_time="${2:-60}" "$corpus" $(seeds_of "$1")
  exit
fi

for target in build-fuzz/fuzz/*_fuzz; do
  [[ -x "$target" ]] || continue
  name=$(basename "$target")
  echo "fuzz smoke: $name"
  rm -rf "${corpus:?}"/*
  # shellcheck disable=SC2046
  "$target" -seed=1 -runs=20000 -max_len=4096 "$corpus" $(seeds_of "$name") >/dev/null \
    2>"$target.log" || {
    cat "$target.log"
    exit 1
  }
done
echo "fuzz smoke: all targets ran clean"
