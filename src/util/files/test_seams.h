// Bounds of the engine's that a test (or a Node test's host) may shorten through its
// environment, so that a case about a bound takes seconds. Only the tests'
// build (built with LATHE_TEST_SEAMS, as scripts/test.sh does) reads the
// variables; in any other build a user's environment changes no bound.
#ifndef UTIL_FILES_TEST_SEAMS_H_
#define UTIL_FILES_TEST_SEAMS_H_

#include <chrono>

namespace dioptra {

// `bound`, or in the tests' build the milliseconds the environment variable
// `variable` gives where they are positive and shorter (never longer).
std::chrono::milliseconds ShortenedForTests(const char* variable, std::chrono::milliseconds bound);

}  // namespace dioptra

#endif  // UTIL_FILES_TEST_SEAMS_H_
