/*
 * Checks the one-time guarantee from two sides: eight threads racing on one control word with a
 * slow initialiser, and repeated calls from one thread through the variant that takes an argument.
 */
#include "base/once.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace {

std::atomic<int> g_runs{0};
std::atomic<bool> g_finished{false};

void SlowInit() {
  g_runs.fetch_add(1);
  // The pause keeps the initialiser running while other threads arrive, so a caller that returned
  // early would find `g_finished` still false.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  g_finished.store(true);
}

void InitWithArg(void* arg) { ++*static_cast<int*>(arg); }

TEST(OnceTest, ConcurrentCallersRunTheInitialiserOnceAndWaitForIt) {
  g_runs.store(0);
  g_finished.store(false);
  std::atomic<uint32_t> control{0};
  std::atomic<int> saw_unfinished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      OrvaneOnceInternalInitSchedCoopAndKernel(&control, &SlowInit);
      if (!g_finished.load()) saw_unfinished.fetch_add(1);
    });
  }
  for (std::thread& t : threads) t.join();
  // A late call on a completed word must not add a second run.
  OrvaneOnceInternalInitSchedCoopAndKernel(&control, &SlowInit);
  EXPECT_EQ(g_runs.load(), 1);
  EXPECT_EQ(saw_unfinished.load(), 0);
}

TEST(OnceTest, RunsTheArgumentFunctionWhenNoPlainFunctionIsGiven) {
  std::atomic<uint32_t> control{0};
  int runs = 0;
  for (int i = 0; i < 3; ++i) {
    OrvaneOnceInternalInit(&control, nullptr, &InitWithArg, &runs,
                           absl::base_internal::SCHEDULE_KERNEL_ONLY);
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
