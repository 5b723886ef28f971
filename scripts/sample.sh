#!/usr/bin/env bash
# The main job on a small sample, for now: builds the Node module if needed,
# loads it in node with a throw-away home folder, prints getApplicationInfo's
# answer and round-trips the user-interface settings through the settings
# file. (A real video conversion takes its place once the video pipeline
# lands.)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh

export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
if [[ ! -f build/build.ninja ]]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build build -j "$(nproc)" --target dioptra_editor

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
env -u XDG_CONFIG_HOME HOME="$home" LATHE_SOURCE_DIR="$root" LATHE_BINARY_DIR="$root/build" \
  node js/examples/sample.js
