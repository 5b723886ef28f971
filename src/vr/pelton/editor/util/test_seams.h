// Bounds of the engine's that a Node test's host may shorten through its
// environment, so that a case about a bound takes seconds. Only the tests'
// build (built with LATHE_TEST_SEAMS, as scripts/test.sh does) reads the
// variables; in any other build a user's environment changes no bound.
#ifndef VR_PELTON_EDITOR_UTIL_TEST_SEAMS_H_
#define VR_PELTON_EDITOR_UTIL_TEST_SEAMS_H_

#include <chrono>

namespace vr_pelton {
namespace lathe {

// `bound`, or in the tests' build the milliseconds the environment variable
// `variable` gives where they are positive and shorter (never longer).
std::chrono::milliseconds ShortenedForTests(const char* variable, std::chrono::milliseconds bound);

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_UTIL_TEST_SEAMS_H_
