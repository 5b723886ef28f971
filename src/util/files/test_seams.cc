/*
 * Picks a time limit, reading the environment afresh on each call in the tests' build.
 */
#include "util/files/test_seams.h"

#include <cstdlib>

namespace dioptra {

std::chrono::milliseconds ShortenedForTests(const char* variable, std::chrono::milliseconds bound) {
#if LATHE_TEST_SEAMS
  const char* value = std::getenv(variable);
  // Text without a leading number gives 0, as if unset.
  const long long set = value != nullptr ? std::strtoll(value, nullptr, 10) : 0;
  if (set > 0 && set < bound.count()) return std::chrono::milliseconds(set);
#else
  static_cast<void>(variable);
#endif
  return bound;
}

}  // namespace dioptra
