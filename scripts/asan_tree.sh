# Sourced by scripts/test.sh --sanitize and scripts/fuzz.sh: the one clang tree,
# build-asan/, whose ASan + UBSan objects carry libFuzzer's coverage
# instrumentation too, so the sanitizer tests and the fuzz targets compile the
# engine once between them.
asan_build=build-asan
asan_cmake_args=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_UNITY_BUILD=ON
  -DLATHE_SANITIZE=ON -DLATHE_BUILD_FUZZ=ON -DLATHE_BUILD_NODE=OFF)
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
