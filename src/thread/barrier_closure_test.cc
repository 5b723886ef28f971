/*
 * Checks the barrier's count, the order of its last steps and its refusal to repeat.
 * WatchedBarrier clears a flag when destroyed and Recorder samples that flag when run, which shows
 * whether the barrier was gone before done ran. Recorders can live on the stack because the
 * barrier does not delete done.
 */
#include "thread/barrier_closure.h"

#include <atomic>
#include <thread>

#include "gtest/gtest.h"
#include "thread/threadpool.h"

namespace {

class Recorder : public Closure {
 public:
  void Run() override {
    runs.fetch_add(1);
    thread = std::this_thread::get_id();
    barrier_alive_at_run = barrier_alive != nullptr && *barrier_alive;
  }

  std::atomic<int> runs{0};
  // Not atomic: it is read only after the join in the test that uses it.
  std::thread::id thread;
  const bool* barrier_alive = nullptr;
  bool barrier_alive_at_run = false;
};

class WatchedBarrier : public BarrierClosure {
 public:
  WatchedBarrier(int64_t count, Closure* done, bool* alive)
      : BarrierClosure(count, done), alive_(alive) {
    *alive_ = true;
  }
  ~WatchedBarrier() override { *alive_ = false; }

 private:
  bool* alive_;
};

TEST(BarrierClosureTest, NothingToWaitForRunsDoneAtOnce) {
  for (int n : {0, -1}) {
    Recorder done;
    EXPECT_EQ(NewBarrierClosure(n, &done), nullptr) << n;
    EXPECT_EQ(done.runs.load(), 1) << n;
  }
}

TEST(BarrierClosureTest, LastRunDeletesTheBarrierThenRunsDoneOnItsThread) {
  Recorder done;
  bool alive = false;
  done.barrier_alive = &alive;
  Closure* barrier = new WatchedBarrier(3, &done, &alive);
  barrier->Run();
  barrier->Run();
  EXPECT_EQ(done.runs.load(), 0);
  std::thread::id last_thread;
  std::thread t([&] {
    last_thread = std::this_thread::get_id();
    barrier->Run();
  });
  t.join();
  EXPECT_EQ(done.runs.load(), 1);
  EXPECT_EQ(done.thread, last_thread);
  EXPECT_FALSE(done.barrier_alive_at_run);
  EXPECT_FALSE(alive);
}

TEST(BarrierClosureTest, CountsRunsFromManyThreadsOnce) {
  Recorder done;
  {
    // The inner scope destroys the pool before the count is read, so the check relies on that
    // destructor finishing the added runs.
    ThreadPool pool(8);
    pool.StartWorkers();
    Closure* barrier = NewBarrierClosure(1000, &done);
    for (int i = 0; i < 1000; ++i) pool.Add(barrier);
  }
  EXPECT_EQ(done.runs.load(), 1);
}

TEST(BarrierClosureDeathTest, IsNotRepeatable) {
  Recorder done;
  Closure* barrier = NewBarrierClosure(2, &done);
  EXPECT_FALSE(barrier->IsRepeatable());
  EXPECT_DEATH(barrier->CheckIsRepeatable(), "BarrierClosure is not a repeatable callback!");
  // The death check ran in a child process, so the count here is still 2 and these runs let the
  // barrier delete itself.
  barrier->Run();
  barrier->Run();
}

}  // namespace
