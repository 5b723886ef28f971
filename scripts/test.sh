#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test, and prints
# the wall and CPU time of each phase.
#   scripts/test.sh                 normal build in build/
#   scripts/test.sh --sanitize      C++ tests under ASan + UBSan in build-asan/
#   scripts/test.sh --tsan          the threaded subsystems' tests under ThreadSanitizer in build-tsan/
# Add --build-only or --tests-only (after the tree's flag) for one half:
# .ci/run compiles the sanitizer tree while the release tests run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# Each phase's wall time, and the CPU time (user + system) of what it ran: on a
# shared machine the first shows what the phase cost, the second its work.
# `times` must run in this shell (a subshell starts with no children's time).
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT
children_cpu() {
  times >"$times_file"
  cpu=$(awk 'END { for (i = 1; i <= NF; i++) { split($i, t, "m"); s += t[1] * 60 + t[2] } printf "%d", s }' "$times_file")
}
phase() {
  local name=$1 start=$SECONDS before
  shift
  children_cpu
  before=$cpu
  "$@"
  children_cpu
  echo "test.sh: $name took $((SECONDS - start)) s, CPU $((cpu - before)) s (${build:-})" >&2
}

phase setup bash scripts/setup.sh

# Lets a fresh clone at another path reuse the compiler cache.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1

jobs=$(nproc)
# Each test declares the cores it keeps busy (PROCESSORS, js/CMakeLists.txt),
# and CTest runs no more at once than -j of them: no more work than the cores
# hold, so that with other work on the machine a file takes a few times its
# time alone, never a multiple of its time limit.
test_jobs=$jobs
source scripts/release_tree.sh
build=$release_build
extra=("${release_cmake_args[@]}")
ctest_args=()
build_args=()
if [[ "${1:-}" == "--sanitize" ]]; then
  # The tree scripts/fuzz.sh builds its targets in (clang).
  source scripts/asan_tree.sh
  build=$asan_build
  extra=("${asan_cmake_args[@]}")
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
elif [[ "${1:-}" == "--tsan" ]]; then
  # The tests of the code that runs threads at once: the thread pool, the job
  # manager with the transcoder and frame previews, the decoders and encoder,
  # the module's callbacks, the usage logger and the rig calibrator.
  build=build-tsan
  extra=(-DLATHE_TSAN=ON -DLATHE_BUILD_NODE=OFF)
  tsan_tests=(thread_test vr_pelton_editor_util_editor_test vr_pelton_editor_ffmpeg_test
              vr_pelton_editor_api_test vr_pelton_editor_tallowin_test vr_pelton_editor_stitch_test)
  build_args=(--target "${tsan_tests[@]}")
  ctest_args=(-R "^($(IFS='|'; echo "${tsan_tests[*]}"))\$")
  export TSAN_OPTIONS="suppressions=$root/src/vr/pelton/editor/util/tsan_suppressions.txt"
fi

# The tests shorten the record leases through the environment; a shipped
# build never reads it.
extra+=(-DLATHE_TEST_SEAMS=ON)
step=all
for arg in "$@"; do
  case "$arg" in
    --build-only) step=build ;;
    --tests-only) step=tests ;;
  esac
done
if [[ "$step" != tests ]]; then
  phase configure cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${extra[@]}" >/dev/null
  phase build cmake --build "$build" -j "$jobs" "${build_args[@]}"
fi
if [[ "$step" != build ]]; then
  phase tests ctest --test-dir "$build" --output-on-failure -j "$test_jobs" "${ctest_args[@]}"
fi
