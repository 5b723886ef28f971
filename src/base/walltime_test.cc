/*
 * Checks the conversions between absl::Time and double seconds, including times before the epoch
 * and infinite ones, then the current time and the cycle rates.
 */
#include "base/walltime.h"

#include <cmath>
#include <limits>

#include "gtest/gtest.h"

namespace {

TEST(WallTimeTest, ToWallTimeCountsSecondsSinceTheEpoch) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    absl::Time t;
    double want;
  };
  // For -250 ms the whole seconds floor to -1 and the remainder is 0.75 s, giving -0.25; -1750 ms
  // likewise becomes -2 + 0.25.
  const Case cases[] = {
      {absl::UnixEpoch(), 0.0},
      {absl::UnixEpoch() + absl::Milliseconds(1500), 1.5},
      // Before the epoch the sub-second part must still be added, not lost.
      {absl::UnixEpoch() - absl::Milliseconds(250), -0.25},
      {absl::UnixEpoch() - absl::Milliseconds(1750), -1.75},
      // One Abseil tick: a quarter nanosecond.
      {absl::UnixEpoch() + absl::Nanoseconds(1) / 4, 2.5e-10},
      {absl::FromUnixSeconds(1700000000) + absl::Microseconds(125), 1700000000.000125},
      {absl::InfiniteFuture(), inf},
      {absl::InfinitePast(), -inf},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(base::ToWallTime(c.t), c.want) << c.t;
  }
}

TEST(WallTimeTest, FromWallTimeRoundTripsAndSaturates) {
  // 0.25 and -3.5 are exact in binary, so the round trips can be compared without a tolerance.
  EXPECT_EQ(base::FromWallTime(0.25), absl::UnixEpoch() + absl::Milliseconds(250));
  EXPECT_EQ(base::ToWallTime(base::FromWallTime(0.25)), 0.25);
  EXPECT_EQ(base::ToWallTime(base::FromWallTime(-3.5)), -3.5);
  EXPECT_EQ(base::FromWallTime(1e30), absl::InfiniteFuture());
  EXPECT_EQ(base::FromWallTime(-1e30), absl::InfinitePast());
  EXPECT_EQ(base::FromWallTime(std::nan("")), absl::InfiniteFuture());
}

TEST(WallTimeTest, NowIsTheCurrentTime) {
  const double before = base::ToWallTime(absl::Now());
  const double now = WallTimeConverter::Now();
  const double after = base::ToWallTime(absl::Now());
  // Equal readings must pass, because doubles near today's epoch seconds are roughly 0.24
  // microseconds apart.
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(WallTimeTest, CycleRatesAreReciprocal) {
  // A loose lower bound that catches a rate given in the wrong unit, such as megahertz.
  EXPECT_GT(WallTime_CPS(), 1e6);
  EXPECT_DOUBLE_EQ(WallTime_CPS() * WallTime_SPC(), 1.0);
}

}  // namespace
