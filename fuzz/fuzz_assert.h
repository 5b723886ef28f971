// Ends a fuzz run loudly when a property of the code under test breaks.
#ifndef FUZZ_FUZZ_ASSERT_H_
#define FUZZ_FUZZ_ASSERT_H_

#include <cstdlib>

#define FUZZ_ASSERT(cond) \
  do {                    \
    if (!(cond)) abort(); \
  } while (0)

#endif  // FUZZ_FUZZ_ASSERT_H_
