/*
 * Computes population statistics directly from vectors of doubles, keeping no state between calls.
 * Mean is the base of the second-order functions: Variance and Covariance centre their data on it
 * and inherit its fatal check for empty input, and Correlation combines those two.
 */
#include "util/math/basic-stats.h"

#include <algorithm>
#include <cmath>

#include "glog/logging.h"

double BasicStats::Sum(const std::vector<double>& points) {
  double sum = 0;
  for (double p : points) sum += p;
  return sum;
}

double BasicStats::Mean(const std::vector<double>& points) {
  CHECK(!points.empty()) << "Mean of 0 points";
  return Sum(points) / points.size();
}

double BasicStats::GeometricMean(const std::vector<double>& points) {
  CHECK(!points.empty()) << "GeometricMean of 0 points";
  // Adding logarithms avoids the overflow or underflow that a long product would risk. For {1, 4,
  // 16} the mean logarithm is log 4, giving 4.
  double log_sum = 0;
  for (double p : points) log_sum += std::log(p);
  return std::exp(log_sum / points.size());
}

std::optional<double> BasicStats::TrimmedMean(const std::vector<double>& points,
                                              double fraction) {
  if (fraction >= 0.5 || fraction < 0 || points.empty()) return std::nullopt;
  if (fraction == 0) return Mean(points);
  const size_t n = points.size();
  const size_t k = static_cast<size_t>(std::ceil(n * fraction));
  // Trimming would leave nothing, and the division below would have no points. Two values at 0.25
  // give k = 1 and stop here.
  if (2 * k >= n) return std::nullopt;
  std::vector<double> v = points;
  // Two selections instead of a sort: the k smallest to the front, then the
  // k largest of the rest to the back.
  std::nth_element(v.begin(), v.begin() + k, v.end());
  // Starting at begin + k leaves the k smallest untouched. The middle part ends up unsorted, which
  // is enough for a sum.
  std::nth_element(v.begin() + k, v.end() - k, v.end());
  double sum = 0;
  for (size_t i = k; i < n - k; ++i) sum += v[i];
  return sum / (n - 2 * k);
}

double BasicStats::Variance(const std::vector<double>& points) {
  const double m = Mean(points);
  double s1 = 0, s2 = 0;
  for (double p : points) {
    const double d = p - m;
    s1 += d;
    s2 += d * d;
  }
  const double n = points.size();
  // In exact arithmetic s1 is 0; subtracting its square over n corrects for the rounding error in
  // m.
  const double v = (s2 - s1 * s1 / n) / n;
  // Rounding can push v slightly below 0, which would make the square root in StandardDeviation
  // NaN. An infinite point gives NaN deviations and so also returns 0.
  return (v < 0 || std::isnan(v)) ? 0 : v;
}

double BasicStats::StandardDeviation(const std::vector<double>& points) {
  return std::sqrt(Variance(points));
}

double BasicStats::Covariance(const std::vector<double>& x, const std::vector<double>& y) {
  // Two empty lists pass this check and are stopped by the one in Mean.
  CHECK_EQ(x.size(), y.size());
  const double mx = Mean(x);
  const double my = Mean(y);
  double sum = 0;
  for (size_t i = 0; i < x.size(); ++i) sum += (y[i] - my) * (x[i] - mx);
  return sum / x.size();
}

double BasicStats::Correlation(const std::vector<double>& x, const std::vector<double>& y) {
  return Covariance(x, y) / (std::sqrt(Variance(y)) * std::sqrt(Variance(x)));
}
