#!/usr/bin/env bash
# The main job on a small sample: builds the Node module if needed, loads it
# in node with a throw-away home folder, makes a two-second side-by-side
# stereo 180 clip with ffmpeg, converts it to a top-bottom pair of full
# equirectangular panoramas through addTranscodeJob with the reprojection
# processor (a progress bar on the terminal), prints what ffprobe sees in
# the result and writes a preview JPEG of a converted frame
# (getFramePreview) beside it. The files stay in build/sample (or the folder
# given as the first argument); the engine's own log goes to engine.log
# there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/build/sample}")
cd "$root"
bash scripts/setup.sh

export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
source scripts/release_tree.sh
# The tests' build reads the lease seam; the sample is the shipped engine.
if [[ ! -f $release_build/build.ninja ]] ||
   grep -q '^LATHE_TEST_SEAMS:BOOL=ON' "$release_build/CMakeCache.txt" 2>/dev/null; then
  cmake -S . -B "$release_build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${release_cmake_args[@]}" -DLATHE_TEST_SEAMS=OFF >/dev/null
fi
cmake --build "$release_build" -j "$(nproc)" --target dioptra_editor

mkdir -p "$out"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
if ! env -u XDG_CONFIG_HOME HOME="$home" LATHE_SOURCE_DIR="$root" LATHE_BINARY_DIR="$root/build" \
    node js/examples/sample.js "$out" 2>"$out/engine.log"; then
  echo "sample failed; the end of $out/engine.log:" >&2
  tail -n 20 "$out/engine.log" >&2
  exit 1
fi
