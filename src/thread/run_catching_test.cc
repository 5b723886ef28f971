/*
 * Runs RunCatching over work that returns, work that throws, and work that throws on a pool's
 * threads, and compares the statuses that come back.
 */
#include "thread/run_catching.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "thread/threadpool.h"

namespace {

TEST(RunCatchingTest, PassesResultsThrough) {
  EXPECT_TRUE(util::RunCatching("t", [] {}).ok());
  EXPECT_EQ(util::RunCatching("t", [] { return util::NotFoundError("gone"); }),
            util::NotFoundError("gone"));
  util::StatusOr<int> value = util::RunCatching("t", [] { return util::StatusOr<int>(7); });
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 7);
}

TEST(RunCatchingTest, TurnsExceptionsIntoStatuses) {
  struct NotAStdException {};
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    void (*thrower)();
    util::Status want;
  };
  const Case cases[] = {
      {"runtime_error", [] { throw std::runtime_error("boom"); },
       util::InternalError("Uncaught exception in task: boom")},
      {"bad_alloc", [] { throw std::bad_alloc(); },
       util::ResourceExhaustedError("Uncaught exception in task: std::bad_alloc")},
      {"other", [] { throw NotAStdException(); },
       util::InternalError("Uncaught exception in task: not a std::exception")},
  };
  for (const Case& c : cases) {
    // The thrower returns void, so this call takes RunCatching's void branch; the StatusOr lambda
    // below takes the other one, and both must give the same status.
    EXPECT_EQ(util::RunCatching("task", c.thrower), c.want) << c.name;
    util::StatusOr<std::string> result = util::RunCatching("task", [&]() -> util::StatusOr<std::string> {
      c.thrower();
      return std::string("unreached");
    });
    EXPECT_EQ(result.status(), c.want) << c.name;
  }
}

TEST(RunCatchingTest, AThrowingPoolTaskReachesItsCallerAsAnError) {
  // Sized before the tasks are queued and not resized after, so each task writes its own element
  // without a lock.
  std::vector<util::Status> results(4);
  {
    // The pool's destructor, at the end of this block, drains the queue and joins the workers, so
    // the checks below read finished results.
    ThreadPool pool("catching", 2);
    pool.StartWorkers();
    for (int i = 0; i < 4; ++i) {
      pool.Schedule([&results, i] {
        results[i] = util::RunCatching("job", [i]() -> util::Status {
          if (i % 2 == 1) throw std::out_of_range("index");
          return util::OkStatus();
        });
      });
    }
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(results[i].ok(), i % 2 == 0) << i;
  }
  EXPECT_EQ(results[1].message(), "Uncaught exception in job: index");
}

}  // namespace
