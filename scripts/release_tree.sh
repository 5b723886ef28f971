# Sourced by scripts/test.sh and scripts/sample.sh: how build/, the release
# tree of the module and the tests, is configured. clang compiles this code
# in about three quarters of gcc's processor time (half for the test files),
# which keeps CI on a small machine within its budget; the sanitizer tree is
# clang's too. Both trees compile each folder's files a few at a time as one
# (a unity build): the headers they share are parsed once per batch, which
# takes about 40% off the processor time of a build without a cache.
release_build=build
release_cmake_args=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_UNITY_BUILD=ON)
