/*
 * Checks the run counter in three settings: on a single thread, with one waiter thread, and with a
 * pool of four workers. The closures are locals captured by reference, so the threads must be done
 * with a closure before it goes away.
 */
#include "vr/pelton/common/blocking_closure.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "gtest/gtest.h"
#include "thread/threadpool.h"

namespace {

TEST(BlockingClosureTest, ReachedCountsReturnAtOnce) {
  struct Case {
    int runs_before;
    int wait_for;
  };
  const Case cases[] = {{2, 2}, {2, 1}, {0, 0}, {0, -3}, {5, 3}};
  for (const Case& c : cases) {
    vr_pelton::BlockingClosure closure;
    for (int i = 0; i < c.runs_before; ++i) closure.Run();
    closure.WaitForNum(c.wait_for);  // a hang here fails by the test timeout
  }
}

TEST(BlockingClosureTest, WaitBlocksUntilTheFirstRun) {
  vr_pelton::BlockingClosure closure;
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    closure.Wait();
    returned.store(true);
  });
  // The pause gives a waiter that did not block time to set the flag before it is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());
  closure.Run();
  waiter.join();
  EXPECT_TRUE(returned.load());
}

TEST(BlockingClosureTest, WaitsForABatchOfPoolWork) {
  constexpr int kTasks = 64;
  // Declared before the pool, so that workers finishing their Run() never
  // outlive it.
  vr_pelton::BlockingClosure done;
  std::atomic<int> finished{0};
  ThreadPool pool(4);
  pool.StartWorkers();
  for (int i = 0; i < kTasks; ++i) {
    pool.Schedule([&] {
      finished.fetch_add(1);
      done.Run();
    });
  }
  // Each task adds to finished before its Run(), so 64 counted runs mean 64 additions.
  done.WaitForNum(kTasks);
  EXPECT_EQ(finished.load(), kTasks);
}

}  // namespace
