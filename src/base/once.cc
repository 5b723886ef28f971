/*
 * Adapts plain function pointers to Abseil's call-once routine: both entry points end in one
 * CallOnceImpl call, whose lambda picks the initialiser.
 */
#include "base/once.h"

#include "absl/base/call_once.h"

void OrvaneOnceInternalInit(std::atomic<uint32_t>* control, void (*fn)(),
                            void (*fn_with_arg)(void*), void* arg,
                            absl::base_internal::SchedulingMode mode) {
  absl::base_internal::CallOnceImpl(control, mode, [fn, fn_with_arg, arg] {
    // When both pointers are given, `fn` wins and `arg` is ignored.
    if (fn != nullptr) {
      fn();
    } else {
      fn_with_arg(arg);
    }
  });
}

void OrvaneOnceInternalInitSchedCoopAndKernel(std::atomic<uint32_t>* control, void (*fn)()) {
  OrvaneOnceInternalInit(control, fn, nullptr, nullptr,
                         absl::base_internal::SCHEDULE_COOPERATIVE_AND_KERNEL);
}
