#include "thread/cpu_budget.h"

#include <sched.h>

#include <thread>

#include "gtest/gtest.h"

namespace {

// A pool sized from the machine's count would oversubscribe a process that
// taskset or a cpuset confines: the count follows the affinity mask.
TEST(CpuBudgetTest, FollowsTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  const int allowed = CPU_COUNT(&all);
  EXPECT_EQ(UsableCores(), allowed);
  // On a thread of its own, so that the test's thread keeps its mask.
  int confined = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    if (sched_setaffinity(0, sizeof(one), &one) == 0) confined = UsableCores();
  }).join();
  EXPECT_EQ(confined, 1);
}

}  // namespace
