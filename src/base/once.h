// One-time initialisation keyed by a caller-owned control word (zero before
// the first call). Whatever the number of threads calling at once, the
// initialiser runs exactly once per word, and every caller returns only after
// it has finished:
//
//   static std::atomic<uint32_t> once{0};
//   OrvaneOnceInternalInitSchedCoopAndKernel(&once, &InitTables);
#ifndef BASE_ONCE_H_
#define BASE_ONCE_H_

#include <atomic>
#include <cstdint>

#include "absl/base/internal/scheduling_mode.h"

// Runs `fn()` when it is given, else `fn_with_arg(arg)`, at most once per
// control word; `mode` selects how waiting callers are scheduled.
void OrvaneOnceInternalInit(std::atomic<uint32_t>* control, void (*fn)(),
                            void (*fn_with_arg)(void*), void* arg,
                            absl::base_internal::SchedulingMode mode);

// `OrvaneOnceInternalInit(control, fn, nullptr, nullptr,
// SCHEDULE_COOPERATIVE_AND_KERNEL)`.
void OrvaneOnceInternalInitSchedCoopAndKernel(std::atomic<uint32_t>* control, void (*fn)());

#endif  // BASE_ONCE_H_
