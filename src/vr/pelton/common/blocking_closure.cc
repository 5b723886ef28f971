/*
 * Run() raises a mutex-guarded count, and absl::Mutex re-evaluates the waiters' condition when
 * that lock is released, so no explicit signal is needed.
 */
#include "vr/pelton/common/blocking_closure.h"

namespace vr_pelton {

bool BlockingClosureHelper::HasBeenRunEnoughTimes() const {
  closure_->mu_.AssertReaderHeld();
  return closure_->run_count_ >= n_;
}

void BlockingClosure::Run() {
  absl::MutexLock lock(&mu_);
  ++run_count_;
}

void BlockingClosure::WaitForNum(int n) {
  const BlockingClosureHelper helper(this, n);
  mu_.LockWhen(absl::Condition(&helper, &BlockingClosureHelper::HasBeenRunEnoughTimes));
  mu_.Unlock();
}

}  // namespace vr_pelton
