/*
 * Checks BasicStats on small lists whose results can be worked out by hand, then its handling of
 * degenerate, empty and mismatched input. Exact comparison is used where the arithmetic comes out
 * exactly, and a tolerance where logarithms or roots bring in rounding.
 */
#include "util/math/basic-stats.h"

#include <cmath>
#include <optional>
#include <vector>

#include "gtest/gtest.h"

namespace {

TEST(BasicStatsTest, SummaryStatistics) {
  const std::vector<double> v = {1, 2, 3, 4};
  EXPECT_EQ(BasicStats::Sum(v), 10);
  EXPECT_EQ(BasicStats::Sum({}), 0);
  EXPECT_EQ(BasicStats::Mean(v), 2.5);
  EXPECT_EQ(BasicStats::Variance(v), 1.25);
  // The mean is 5 and the squared deviations add up to 32, so the variance is 32 / 8 = 4.
  EXPECT_EQ(BasicStats::StandardDeviation({2, 4, 4, 4, 5, 5, 7, 9}), 2);
  EXPECT_NEAR(BasicStats::GeometricMean({1, 4, 16}), 4, 1e-12);
  // Equal values: exactly zero, even where rounding would make it negative.
  EXPECT_EQ(BasicStats::Variance({0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1}), 0);
  EXPECT_EQ(BasicStats::Variance({1e300, 1e300}), 0);
}

TEST(BasicStatsTest, CovarianceAndCorrelation) {
  const std::vector<double> x = {1, 2, 3, 4, 5};
  const std::vector<double> y = {2, 4, 6, 8, 10};
  const std::vector<double> z = {5, 3, 4, 1, 2};
  // With means 3 and 6 the products of deviations are 8, 2, 0, 2 and 8; 20 / 5 = 4.
  EXPECT_DOUBLE_EQ(BasicStats::Covariance(x, y), 4);
  EXPECT_DOUBLE_EQ(BasicStats::Correlation(x, y), 1);
  // numpy.corrcoef([1,2,3,4,5], [5,3,4,1,2])[0,1]
  EXPECT_NEAR(BasicStats::Correlation(x, z), -0.8, 1e-12);
  // A constant list has zero variance and zero covariance, so the quotient is 0 / 0.
  EXPECT_TRUE(std::isnan(BasicStats::Correlation(x, {3, 3, 3, 3, 3})));
}

TEST(BasicStatsTest, TrimmedMean) {
  struct Case {
    std::vector<double> points;
    double fraction;
    std::optional<double> want;
  };
  // In the first row k = 1 leaves 2, 3 and 4; the second shows that input order does not matter.
  // At 0.1 the ten values lose -50 and 70, leaving 37 / 8 = 4.625. At 0.15 they also lose 1 and 9,
  // leaving 27 / 6 = 4.5.
  const Case kCases[] = {
      {{1, 2, 3, 4, 100}, 0.2, 3},
      {{100, 4, 1, 3, 2}, 0.2, 3},
      {{1, 2, 3, 4, 100}, 0, 22},
      {{1, 2, 3, 4, 100}, 0.5, std::nullopt},
      {{1, 2, 3, 4, 100}, -0.1, std::nullopt},
      {{1, 2}, 0.25, std::nullopt},
      {{}, 0.1, std::nullopt},
      {{9, -50, 1, 2, 3, 70, 4, 5, 6, 7}, 0.1, 4.625},
      {{9, -50, 1, 2, 3, 70, 4, 5, 6, 7}, 0.15, 4.5},  // k = ceil(1.5) = 2
  };
  for (const Case& c : kCases) {
    const std::optional<double> got = BasicStats::TrimmedMean(c.points, c.fraction);
    // Stops the test on a mismatch, so the comparison below never reads an empty optional.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.fraction;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.want) << c.fraction;
    }
  }
}

TEST(BasicStatsTest, EmptyOrMismatchedInputIsAProgrammingError) {
  EXPECT_DEATH(BasicStats::Mean({}), "Mean of 0 points");
  // Variance calls Mean first, so the message names Mean.
  EXPECT_DEATH(BasicStats::Variance({}), "Mean of 0 points");
  EXPECT_DEATH(BasicStats::GeometricMean({}), "GeometricMean of 0 points");
  EXPECT_DEATH(BasicStats::Covariance({1, 2}, {1}), "x.size\\(\\) == y.size\\(\\)");
}

}  // namespace
