/*
 * Counts runs down atomically, so just one caller completes the barrier.
 */
#include "thread/barrier_closure.h"

#include "glog/logging.h"

void BarrierClosure::Run() {
  if (remaining_.fetch_sub(1) != 1) return;
  // Saved first, as done_ is gone after the delete.
  Closure* const done = done_;
  delete this;
  done->Run();
}

void BarrierClosure::CheckIsRepeatable() const {
  LOG(FATAL) << "BarrierClosure is not a repeatable callback!";
}

Closure* NewBarrierClosure(int n, Closure* done) {
  if (n <= 0) {
    done->Run();
    return nullptr;
  }
  return new BarrierClosure(n, done);
}
