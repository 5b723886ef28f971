/*
 * Checks ThreadPool through its public calls: sizing, starting, shutdown, queue order, refusal
 * when full, and the names its workers carry. Tests that want the queue drained put the pool in an
 * inner block and look at the results after it, since a started pool finishes its queue before the
 * destructor returns. Closures capture test locals by reference, so those locals either are
 * declared before the pool or are protected by an explicit Shutdown() before they go out of scope.
 */
#include "thread/threadpool.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "base/stringprintf.h"
#include "gtest/gtest.h"
#include "thread/port/kernel_thread_name.h"
#include "thread/port/thread_name.h"
#include "vr/pelton/common/blocking_closure.h"

namespace {

class SelfDeletingCounter : public Closure {
 public:
  explicit SelfDeletingCounter(std::atomic<int>* runs) : runs_(runs) {}
  // The object must come from new and may run only once. The counter is bumped first because runs_
  // is gone after the delete.
  void Run() override {
    runs_->fetch_add(1);
    delete this;
  }

 private:
  std::atomic<int>* runs_;
};

TEST(ThreadPoolTest, ZeroThreadsMeansOneWorker) {
  ThreadPool pool(0);
  EXPECT_EQ(pool.num_threads(), 1);
  // This counter is destroyed before the pool, so the Shutdown() below has to finish the closure
  // while the counter still exists.
  std::atomic<int> runs{0};
  EXPECT_EQ(pool.started_workers(), 0);
  pool.StartWorkers();
  EXPECT_EQ(pool.started_workers(), 1);
  pool.Schedule([&] { runs.fetch_add(1); });
  pool.Shutdown();
  EXPECT_EQ(runs.load(), 1);
}

TEST(ThreadPoolDeathTest, NegativeSizeIsFatal) {
  // In this style the child process starts the test binary afresh instead of continuing from a
  // bare fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Zero becomes one worker, but -2 has to end the process with this text on stderr.
  EXPECT_DEATH(ThreadPool pool(-2), "num_threads > 0");
}

TEST(ThreadPoolDeathTest, StartingTwiceIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ThreadPool pool(2);
        pool.StartWorkers();
        pool.StartWorkers();
      },
      "ThreadPool::StartWorkers called twice!");
}

TEST(ThreadPoolTest, DestructionRunsEverythingQueuedBeforeTheStart) {
  std::atomic<int> runs{0};
  {
    ThreadPool pool(4);
    for (int i = 0; i < 10; ++i) pool.Schedule([&] { runs.fetch_add(1); });
    // The count is exact because no worker exists yet to take anything from the queue.
    EXPECT_EQ(pool.queue_count(), 10);
    // The destructor follows at once, so shutdown may begin while most of the ten closures are
    // still queued.
    pool.StartWorkers();
  }
  EXPECT_EQ(runs.load(), 10);
}

TEST(ThreadPoolTest, DestructionRunsWorkQueuedByRunningWork) {
  std::atomic<int> runs{0};
  {
    ThreadPool pool(2);
    pool.StartWorkers();
    pool.Schedule([&] {
      // By now the destructor has almost surely begun shutting down.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // Each level queues the next one before it counts itself, so shutdown has to wait for work
      // added at two further depths; the three levels give 3. The nested reference captures name
      // the test's own locals, not the enclosing closure, which may already be destroyed when the
      // inner one runs.
      pool.Schedule([&] {
        pool.Schedule([&] { runs.fetch_add(1); });
        runs.fetch_add(1);
      });
      runs.fetch_add(1);
    });
  }
  EXPECT_EQ(runs.load(), 3);
}

TEST(ThreadPoolTest, NeverStartedPoolDestroysQueuedWorkWithoutRunningIt) {
  bool ran = false;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  {
    ThreadPool pool(3);
    pool.Schedule([&ran, token] { ran = true; });
    // From here the queued closure holds the only reference, so the weak pointer expires exactly
    // when the pool destroys that closure.
    token.reset();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_FALSE(ran);
  EXPECT_TRUE(watch.expired());
}

TEST(ThreadPoolTest, OneWorkerRunsInQueueOrder) {
  std::vector<int> order;
  {
    ThreadPool pool(1);
    // The vector needs no lock: one worker does all the appending, and the test reads it after the
    // pool is gone. The index is captured by value because the loop changes it.
    for (int i = 0; i < 100; ++i) pool.Schedule([&order, i] { order.push_back(i); });
    pool.StartWorkers();
  }
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(ThreadPoolTest, AddRunsSelfDeletingClosures) {
  std::atomic<int> runs{0};
  {
    ThreadPool pool(3);
    pool.StartWorkers();
    // Each object frees itself in Run(), so the test keeps no pointer to it.
    for (int i = 0; i < 20; ++i) pool.Add(new SelfDeletingCounter(&runs));
  }
  EXPECT_EQ(runs.load(), 20);
}

TEST(ThreadPoolTest, ManyProducersLoseNothing) {
  std::atomic<int> runs{0};
  {
    ThreadPool pool(8);
    pool.StartWorkers();
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) pool.Schedule([&] { runs.fetch_add(1); });
      });
    }
    // The producers must be joined before the block ends, or they could call Schedule() on a
    // destroyed pool.
    for (std::thread& t : producers) t.join();
  }
  EXPECT_EQ(runs.load(), 4000);
}

TEST(ThreadPoolTest, ReadyToRunCountsQueuedAndRunningWorkAgainstTheSize) {
  ThreadPool pool(2);
  pool.StartWorkers();
  absl::Notification release;
  vr_pelton::BlockingClosure started;
  // Reports that it is running, then keeps its worker busy until the release, so the test can fix
  // the number of running closures.
  auto blocker = [&] {
    started.Run();
    release.WaitForNotification();
  };

  // Both workers idle.
  ASSERT_TRUE(pool.ScheduleIfReadyToRun(blocker));
  started.WaitForNum(1);
  // One worker busy, one idle.
  ASSERT_TRUE(pool.ScheduleIfReadyToRun(blocker));
  started.WaitForNum(2);
  // Both busy, queue empty: nothing is queued.
  std::atomic<int> extra{0};
  // Two running plus none queued equals the size of 2, so the call is refused.
  EXPECT_FALSE(pool.ScheduleIfReadyToRun([&] { extra.fetch_add(1); }));
  EXPECT_EQ(pool.queue_count(), 0);

  // A refused closure stays the caller's: neither run nor deleted.
  std::atomic<int> closure_runs{0};
  auto* closure = new SelfDeletingCounter(&closure_runs);
  EXPECT_FALSE(pool.AddIfReadyToRun(closure));

  // Has to come before Shutdown(), which would otherwise wait forever for the two blocked workers.
  release.Notify();
  pool.Shutdown();
  EXPECT_EQ(extra.load(), 0);
  EXPECT_EQ(closure_runs.load(), 0);
  closure->Run();  // frees it
  EXPECT_EQ(closure_runs.load(), 1);
}

TEST(ThreadPoolTest, ReadyToRunCountsQueuedWorkOfAnIdlePool) {
  ThreadPool pool(2);  // not started: everything stays queued
  // With nothing running, the queue alone counts: 0 and 1 are below the size of 2, and the third
  // call finds 2.
  EXPECT_TRUE(pool.ScheduleIfReadyToRun([] {}));
  EXPECT_TRUE(pool.ScheduleIfReadyToRun([] {}));
  EXPECT_FALSE(pool.ScheduleIfReadyToRun([] {}));
  EXPECT_EQ(pool.queue_count(), 2);
}

// Runs one task per worker, all held until every worker has one, reads the
// workers' kernel names while they live, then shuts the pool down (the tasks
// still use this frame's closure until they return).
std::vector<std::string> WorkerNames(ThreadPool* pool, std::vector<long long>* tids) {
  const int n = pool->num_threads();
  vr_pelton::BlockingClosure arrived;
  absl::Mutex mu;
  for (int i = 0; i < n; ++i) {
    pool->Schedule([&] {
      {
        // The lock covers just the append. Held through the wait below, it would keep the other
        // workers from arriving.
        absl::MutexLock lock(&mu);
        tids->push_back(thread_port::CurrentThreadId());
      }
      arrived.Run();
      arrived.WaitForNum(n);  // holds this worker until all have a task
    });
  }
  // Every task stores its id before it arrives, so after n arrivals the list is complete.
  arrived.WaitForNum(n);
  std::vector<std::string> names;
  {
    absl::MutexLock lock(&mu);
    for (long long tid : *tids) names.push_back(thread_port::KernelThreadName(tid));
  }
  pool->Shutdown();
  return names;
}

TEST(ThreadPoolTest, WorkerNamesCutThePrefixAndKeepTheThreadId) {
  struct Case {
    std::string prefix;
    long long thread_id;
    std::string want;
  };
  // Linux keeps 15 bytes of a thread name, and the slash and id are kept whole. Id 12345 leaves 15
  // - 1 - 5 = 9 bytes for the prefix, hence "lathe_api"; 4194304 leaves 7, hence "lathe_a". In the
  // last case the seventh byte would be half of a two-byte character, so the cut falls after six.
  const Case cases[] = {
      {"lt_api", 12345, "lt_api/12345"},
      // The largest Linux thread id (pid_max is at most 2^22) still fits
      // behind a prefix of 7 bytes.
      {"lt_prev", 4194304, "lt_prev/4194304"},
      {"lathe_api_threadpool_", 12345, "lathe_api/12345"},
      {"lathe_api_threadpool_", 4194304, "lathe_a/4194304"},
      // No character of the prefix is split.
      {"abcdef\xc3\xa9", 4194304, "abcdef/4194304"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ThreadPool::WorkerName(c.prefix, c.thread_id), c.want) << c.prefix;
    EXPECT_LE(c.want.size(), thread_port::kMaxThreadNameBytes);
  }
}

TEST(ThreadPoolTest, WorkersCarryTheirCutNames) {
  // A new Linux thread inherits its creator's name, so workers of a pool without a prefix should
  // show this one.
  std::ifstream comm("/proc/self/comm");
  std::string default_name;
  std::getline(comm, default_name);

  struct Case {
    std::string constructor_prefix;
    std::string later_prefix;  // set before StartWorkers when not empty
    bool named;
  };
  const Case cases[] = {
      {"lathe_api_threadpool_", "", true},
      {"lt_api", "", true},
      {"p", "", true},
      {"", "renamed", true},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.constructor_prefix + "|" + c.later_prefix);
    ThreadPool pool(c.constructor_prefix, 3);
    if (!c.later_prefix.empty()) pool.SetThreadNamePrefix(c.later_prefix);
    pool.StartWorkers();
    std::vector<long long> tids;
    const std::vector<std::string> names = WorkerNames(&pool, &tids);
    ASSERT_EQ(names.size(), 3u);
    // Three different ids show that no worker took two tasks.
    EXPECT_EQ(std::set<long long>(tids.begin(), tids.end()).size(), 3u);
    const std::string prefix = c.later_prefix.empty() ? c.constructor_prefix : c.later_prefix;
    for (size_t i = 0; i < names.size(); ++i) {
      // WorkerNames() reads the names in the order of the ids, so equal indexes belong to the same
      // worker.
      EXPECT_EQ(names[i], c.named ? ThreadPool::WorkerName(prefix, tids[i]) : default_name);
    }
  }
}

}  // namespace
