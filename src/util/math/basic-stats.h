// Summary statistics of a list of doubles: sums, means, variance, covariance
// and correlation. All are population statistics (divisor n).
//
//   double v = BasicStats::Variance({1, 2, 3, 4});              // 1.25
//   std::optional<double> m = BasicStats::TrimmedMean(xs, 0.1); // drops 10% per end
//
// Functions that need at least one point treat an empty list as a programming
// error (a fatal check).
#ifndef UTIL_MATH_BASIC_STATS_H_
#define UTIL_MATH_BASIC_STATS_H_

#include <optional>
#include <vector>

class BasicStats {
 public:
  static double Sum(const std::vector<double>& points);
  static double Mean(const std::vector<double>& points);
  // exp of the mean logarithm; points must be positive.
  static double GeometricMean(const std::vector<double>& points);
  // The mean after dropping ceil(n * fraction) values at each end; nothing
  // when fraction is outside [0, 0.5), the list is empty or nothing remains.
  static std::optional<double> TrimmedMean(const std::vector<double>& points, double fraction);
  // Never negative.
  static double Variance(const std::vector<double>& points);
  static double StandardDeviation(const std::vector<double>& points);
  static double Covariance(const std::vector<double>& x, const std::vector<double>& y);
  // Not tested for constant lists: those give NaN or infinity.
  static double Correlation(const std::vector<double>& x, const std::vector<double>& y);
};

#endif  // UTIL_MATH_BASIC_STATS_H_
