#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each one.
# They share build-asan/ with scripts/test.sh --sanitize: after that, only the
# targets' own files are left to build here.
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
source scripts/asan_tree.sh

start=$SECONDS
cmake -S . -B "$asan_build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${asan_cmake_args[@]}" >/dev/null
cmake --build "$asan_build" -j "$(nproc)" --target lathe_fuzz_targets
echo "fuzz.sh: configure and build took $((SECONDS - start)) s" >&2

seeds_of() {
  if [[ -d "fuzz/seeds/$1" ]]; then echo "fuzz/seeds/$1"; fi
}

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
if [[ $# -ge 1 ]]; then
  # shellcheck disable=SC2046
  "$asan_build/fuzz/$1" -max_total_time="${2:-60}" "$corpus" $(seeds_of "$1")
  exit
fi

# Each target runs on one core: as many at once as there are cores, each
# with its own corpus folder, so every run stays the same as alone.
smoke() {
  local target=$1 name
  name=$(basename "$target")
  echo "fuzz smoke: $name"
  mkdir "$corpus/$name"
  # shellcheck disable=SC2046
  "$target" -seed=1 -runs=20000 -max_len=4096 "$corpus/$name" $(seeds_of "$name") >/dev/null \
    2>"$target.log" || {
    cat "$target.log"
    return 255  # xargs starts no more
  }
}
export -f smoke seeds_of
export corpus

start=$SECONDS
targets=()
for target in "$asan_build"/fuzz/*_fuzz; do
  [[ -x "$target" ]] && targets+=("$target")
done
printf '%s\0' "${targets[@]}" | xargs -0 -n 1 -P "$(nproc)" bash -c 'smoke "$1"' _ || {
  echo "fuzz smoke: a target failed" >&2
  exit 1
}
echo "fuzz smoke: all ${#targets[@]} targets ran clean in $((SECONDS - start)) s"
