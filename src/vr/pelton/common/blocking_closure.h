// A run counter that other threads wait on: a thread queues k pieces of work,
// each calling `Run()` when it is finished, and then waits for k runs. Runs
// before the wait count too, and the count never goes down, so one blocking
// closure serves one batch.
//
//   vr_pelton::BlockingClosure done;
//   for (int j = 0; j < rows; ++j) pool->Schedule([&, j] { FillRow(j); done.Run(); });
//   done.WaitForNum(rows);
#ifndef VR_PELTON_COMMON_BLOCKING_CLOSURE_H_
#define VR_PELTON_COMMON_BLOCKING_CLOSURE_H_

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace vr_pelton {

class BlockingClosure;

// The wait condition of `BlockingClosure::WaitForNum`: evaluated under the
// closure's lock.
class BlockingClosureHelper {
 public:
  BlockingClosureHelper(const BlockingClosure* closure, int n) : closure_(closure), n_(n) {}
  bool HasBeenRunEnoughTimes() const;

 private:
  const BlockingClosure* const closure_;
  const int n_;
};

class BlockingClosure {
 public:
  BlockingClosure() = default;
  BlockingClosure(const BlockingClosure&) = delete;
  BlockingClosure& operator=(const BlockingClosure&) = delete;

  // Counts one run and wakes the waiters whose count is reached.
  void Run();

  // Blocks until `Run()` has been called at least n times in all; returns at
  // once for n <= 0.
  void WaitForNum(int n);

  // `WaitForNum(1)`.
  void Wait() { WaitForNum(1); }

 private:
  friend class BlockingClosureHelper;

  int run_count_ ABSL_GUARDED_BY(mu_) = 0;
  mutable absl::Mutex mu_;
};

}  // namespace vr_pelton

#endif  // VR_PELTON_COMMON_BLOCKING_CLOSURE_H_
