#include "thread/task_pool.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace {

// Counts the runs of each index, offset by the loop's start.
struct Counts {
  int min = 0;
  std::vector<std::atomic<int>> runs;
  explicit Counts(int min, int size) : min(min), runs(size) {}
};

int Count(void* context, int index, uint8_t*) {
  auto* counts = static_cast<Counts*>(context);
  counts->runs[index - counts->min].fetch_add(1);
  return 0;
}

// Every index of the loop runs exactly once, from empty and one-task loops
// (the caller's alone) to loops of many more tasks than threads.
TEST(TaskPoolTest, RunsEveryIndexOnce) {
  struct Case {
    int min, size;
  };
  for (const Case& c : {Case{0, 0}, Case{0, 1}, Case{5, 2}, Case{-3, 7}, Case{100, 5000}}) {
    Counts counts(c.min, c.size);
    EXPECT_EQ(TaskPool::Get(4).Run(&counts, Count, c.min, c.size, nullptr), 0);
    for (int i = 0; i < c.size; ++i) {
      EXPECT_EQ(counts.runs[i].load(), 1) << "index " << c.min + i << " of " << c.size;
    }
  }
}

int RecordThread(void* context, int index, uint8_t*) {
  static_cast<std::vector<std::thread::id>*>(context)->at(index) = std::this_thread::get_id();
  return 0;
}

// The thread that runs the loop below: it waits in its first task until
// another thread has taken one.
std::thread::id loop_caller;

int WaitForHelp(void* context, int, uint8_t*) {
  auto* helped = static_cast<std::atomic<bool>*>(context);
  if (std::this_thread::get_id() != loop_caller) {
    helped->store(true);
    return 0;
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!helped->load() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}

// A loop uses no more threads than the pool is limited to, and none but
// its caller's inside a serial scope (or at a limit of one).
TEST(TaskPoolTest, ALimitOfOneOrASerialScopeLeavesTheLoopToItsCaller) {
  TaskPool& pool = TaskPool::Get();
  const int before = pool.threads();
  for (bool serial_scope : {false, true}) {
    SCOPED_TRACE(serial_scope ? "serial scope" : "limit of one");
    std::vector<std::thread::id> ran(2000);
    {
      if (!serial_scope) pool.SetThreads(1);
      std::optional<TaskPool::Serial> serial;
      if (serial_scope) serial.emplace();
      EXPECT_EQ(pool.Run(&ran, RecordThread, 0, 2000, nullptr), 0);
      pool.SetThreads(before);
    }
    for (const std::thread::id& id : ran) ASSERT_EQ(id, std::this_thread::get_id());
  }
  // Out of the scope, the pool's threads help again.
  if (before > 1) {
    std::atomic<bool> helped{false};
    loop_caller = std::this_thread::get_id();
    EXPECT_EQ(pool.Run(&helped, WaitForHelp, 0, 64, nullptr), 0);
    EXPECT_TRUE(helped.load());
  }
}

int FailAt(void* context, int index, uint8_t*) {
  static_cast<std::atomic<int>*>(context)->fetch_add(1);
  return index == 10 ? -7 : 0;
}

// A failing task's error comes back from the loop, which stops handing
// out indices (some already claimed may still run).
TEST(TaskPoolTest, AFailingTaskIsTheLoopsResult) {
  std::atomic<int> ran{0};
  EXPECT_EQ(TaskPool::Get().Run(&ran, FailAt, 0, 100000, nullptr), -7);
  EXPECT_LT(ran.load(), 100000);
}

// A task may run a loop of its own, and several threads may run loops at
// once: each returns after exactly its own tasks.
int Inner(void* context, int index, uint8_t*) {
  auto* sums = static_cast<std::atomic<int64_t>*>(context);
  sums->fetch_add(index);
  return 0;
}

int Outer(void* context, int index, uint8_t*) {
  std::atomic<int64_t> sum{0};
  const int status = TaskPool::Get().Run(&sum, Inner, 0, 64 + index, nullptr);
  const int64_t n = 64 + index;
  if (status != 0 || sum.load() != n * (n - 1) / 2) return 1;
  static_cast<std::atomic<int>*>(context)->fetch_add(1);
  return 0;
}

TEST(TaskPoolTest, LoopsNestAndRunFromManyThreads) {
  std::vector<std::thread> callers;
  std::atomic<int> done[6];
  std::atomic<int> results{0};
  for (int t = 0; t < 6; ++t) {
    done[t] = 0;
    callers.emplace_back([&, t] {
      for (int k = 0; k < 20; ++k) {
        if (TaskPool::Get().Run(&done[t], Outer, 0, 16, nullptr) != 0) return;
      }
      results.fetch_add(1);
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(results.load(), 6);
  for (int t = 0; t < 6; ++t) EXPECT_EQ(done[t].load(), 20 * 16) << "caller " << t;
}

}  // namespace
