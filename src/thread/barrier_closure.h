// A barrier closure runs a final closure after it has itself been run n times,
// from any threads: the usual way to learn that a batch of pool work is done
// without blocking a thread on it.
//
//   Closure* barrier = NewBarrierClosure(parts, merge);   // merge runs last
//   for (int i = 0; i < parts; ++i) pool->Schedule([=] { Work(i); barrier->Run(); });
#ifndef THREAD_BARRIER_CLOSURE_H_
#define THREAD_BARRIER_CLOSURE_H_

#include <atomic>
#include <cstdint>

#include "base/callback.h"

class BarrierClosure : public Closure {
 public:
  BarrierClosure(int64_t count, Closure* done) : done_(done), remaining_(count) {}

  // Counts one run. The run that completes the count deletes the barrier and
  // then runs `done` on its own thread; every other run returns at once.
  void Run() override;

  // A barrier runs exactly `count` times: asking to repeat it is fatal.
  void CheckIsRepeatable() const override;

 private:
  Closure* const done_;  // not owned; run once, never deleted
  std::atomic<int64_t> remaining_;
};

// A barrier that runs `done` after n runs. For n <= 0 there is nothing to wait
// for: `done` runs at once and the result is null.
Closure* NewBarrierClosure(int n, Closure* done);

#endif  // THREAD_BARRIER_CLOSURE_H_
