/*
 * Finds real roots of polynomials up to degree four, computes an extended greatest common divisor,
 * approximates harmonic numbers and log-binomials, and splits floating-point values into integer
 * and exponent. The quartic solver reduces its problem to a cubic and then to two quadratics, so
 * the accuracy of RealRootsForCubic carries through to it. LogCombinations relies on Stirling in a
 * similar way for large arguments. Results go out through pointers or pairs, and in the root
 * finders the return value tells which outputs are valid.
 */
#include "util/math/mathutil.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "glog/logging.h"

// Handles a quadratic whose leading coefficient is 0, that is b * x + c = 0. The finite root is -c
// / b, and infinity stands for the root lost with the leading term, so the count is 2.
int MathUtil::DegenerateQuadraticRoots(long double b, long double c, long double* r1,
                                       long double* r2) {
  if (b != 0) {
    *r1 = -c / b;
    *r2 = std::numeric_limits<long double>::infinity();
    return 2;
  }
  // A nonzero constant has no root; r1 and r2 are left unwritten.
  if (c != 0) return 0;
  *r1 = 0;
  *r2 = 0;
  return 1;
}

// Solves x³ + a·x² + b·x + c = 0. On true all three outputs are set; on false only x1 is, so
// callers must test the result before reading x2 and x3.
bool MathUtil::RealRootsForCubic(long double a, long double b, long double c, long double* x1,
                                 long double* x2, long double* x3) {
  const long double q = (a * a - 3 * b) / 9;
  const long double r = (2 * a * a * a - 9 * a * b + 27 * c) / 54;
  const long double q3 = q * q * q;
  const long double r2 = r * r;
  const long double a3 = a / 3;
  // Three distinct real roots, found with cosines. For x³ - 6x² + 11x - 6, q = 1/3 and r = 0, so
  // theta is π/2 and the roots come out as 1, 3 and 2, not in sorted order.
  if (q3 > r2) {
    // Next to a double root the rounded square root can leave the ratio just
    // beyond ±1, where acos would give NaN roots.
    const double ratio = static_cast<double>(r / std::sqrt(static_cast<double>(q3)));
    const long double theta = std::acos(std::clamp(ratio, -1.0, 1.0));
    const long double m = -2 * std::sqrt(static_cast<double>(q));
    constexpr double kTwoThirdsPi = 2.0943951023931953;
    *x1 = m * std::cos(static_cast<double>(theta / 3)) - a3;
    *x2 = m * std::cos(static_cast<double>(theta / 3 + kTwoThirdsPi)) - a3;
    *x3 = m * std::cos(static_cast<double>(theta / 3 - kTwoThirdsPi)) - a3;
    return true;
  }
  const int sign = r > 0 ? 1 : (r < 0 ? -1 : 0);
  // Here r2 - q3 is not negative, so the square root is real. The sign is kept apart because pow
  // with a negative base and a fractional exponent gives NaN.
  const long double big =
      std::pow(static_cast<double>(std::fabs(r) + std::sqrt(static_cast<double>(r2 - q3))),
               0.3333333333333333);
  const long double root = sign * big;
  if (root != 0) {
    *x1 = -root - q / root - a3;
    return false;
  }
  *x1 = *x2 = *x3 = -a3;
  return true;
}

namespace {

// Values this close to 0 count as 0 in the quartic solver.
constexpr long double kQuarticEps = 1e-9L;

// The square root of v, with values within 1e-9 of 0 taken as 0; false for
// values below that.
bool RootOfNonNegative(long double v, long double* root) {
  if (-kQuarticEps < v && v < kQuarticEps) {
    *root = 0;
  } else if (v > 0) {
    *root = std::sqrt(static_cast<double>(v));
  } else {
    return false;
  }
  return true;
}

// Roots of y² + u·y + w appended at roots[count]; returns the new count.
int SolveQuadraticFactor(long double u, long double w, long double* roots, int count) {
  const long double t = 4 * w;
  const long double d = u * u - t;
  const long double scale = std::max(std::fabs(t), 2 * u * u);
  // A discriminant lost in the rounding error of its two terms counts as 0, and the double root is
  // stored once.
  if (scale * 0x1p-52L >= std::fabs(d)) {
    roots[count++] = -u / 2;
    return count;
  }
  if (d < 0) return count;
  // Giving the square root the sign of u avoids subtracting nearly equal numbers. The other root
  // follows from the product w. For y² - 3y + 2, r = 2 and w / r = 1. As d is positive here, r
  // cannot be 0.
  const long double sign = u >= 0 ? 1 : -1;
  const long double r = -(u + sign * std::sqrt(d)) / 2;
  roots[count++] = r;
  roots[count++] = w / r;
  return count;
}

}  // namespace

int MathUtil::RealRootsForQuartic(long double a, long double b, long double c, long double d,
                                  long double* roots) {
  // Depressed form y⁴ + p·y² + q·y + r with x = y - a/4.
  const long double a2 = a * a;
  const long double p = b - 3 * a2 / 8;
  const long double q = c + a2 * a / 8 - a * b / 2;
  const long double r = d - 3 * a2 * a2 / 256 + a2 * b / 16 - a * c / 4;
  int count = 0;
  if (-kQuarticEps < r && r < kQuarticEps) {
    // y·(y³ + p·y + q): the cubic's roots, then y = 0.
    long double y[3];
    count = RealRootsForCubic(0, p, q, &y[0], &y[1], &y[2]) ? 3 : 1;
    for (int i = 0; i < count; ++i) roots[i] = y[i];
    roots[count++] = 0;
  } else {
    // A root z of this cubic lets the quartic be written as a product of two quadratics. The first
    // three slots of roots serve as scratch space, even if fewer roots are returned, and up to
    // four are written in the end.
    RealRootsForCubic(-p / 2, -r, p * r / 2 - q * q / 8, &roots[0], &roots[1], &roots[2]);
    const long double z = roots[0];
    long double m, o;
    // Both values are squares when real factors exist for this z; rounding can leave a true 0
    // slightly negative, which the tolerance absorbs.
    if (!RootOfNonNegative(z * z - r, &m) || !RootOfNonNegative(2 * z - p, &o)) return 0;
    // The sign of q decides which factor gets +o, so that the linear terms multiply out to q. For
    // roots 1, 2, 3, 4: p = -2.5, q = 0, r = 0.5625 and z = -1.25, giving y² - 2.25 and y² - 0.25.
    const long double v = q >= 0 ? o : -o;
    count = SolveQuadraticFactor(v, z - m, roots, 0);
    count = SolveQuadraticFactor(-v, z + m, roots, count);
  }
  // Undoes the shift x = y - a/4; in that example a = -10 adds 2.5 to each root.
  for (int i = 0; i < count; ++i) roots[i] -= a / 4;
  return count;
}

uint32_t MathUtil::ExtendedGCD(uint32_t x, uint32_t y, int32_t* s, int32_t* t) {
  *s = 1;
  *t = 0;
  if (y == 0) return x;
  // Signed 32-bit operands, widened so that no division can trap.
  int64_t r0 = static_cast<int32_t>(x), r1 = static_cast<int32_t>(y);
  int64_t s0 = 1, s1 = 0, t0 = 0, t1 = 1;
  // Each round keeps r0 = s0 * x + t0 * y, and the same for r1, with x and y read as signed. For 6
  // and 4 it ends with r0 = 2, s0 = 1 and t0 = -1.
  while (r1 != 0) {
    const int64_t quotient = r0 / r1;
    const int64_t rest = r0 % r1;
    const int64_t s2 = s0 - quotient * s1;
    const int64_t t2 = t0 - quotient * t1;
    s0 = s1;
    s1 = s2;
    t0 = t1;
    t1 = t2;
    r0 = r1;
    r1 = rest;
  }
  *s = static_cast<int32_t>(s0);
  *t = static_cast<int32_t>(t0);
  return static_cast<uint32_t>(r0);
}

// Sums the first terms of the asymptotic series, so it is least accurate for small n: n = 1 gives
// about 0.9983 instead of 1, with *error = 1/256.
double MathUtil::Harmonic(int64_t n, double* error) {
  CHECK_GT(n, 0);
  const double x = static_cast<double>(n);
  const double x2 = x * x;
  const double x4 = x2 * x2;
  *error = 1 / (256 * x4);
  return std::log(x) + 0.5772156649 + 1 / (2 * x) - 1 / (12 * x2) + 1 / (120 * x4) - *error;
}

// Approximates the logarithm of x factorial; x must be positive, since the formula takes log(x)
// and divides by x.
double MathUtil::Stirling(double x) {
  static const double kLog2Pi = std::log(2 * M_PI);
  const double log_x = std::log(x);
  return 0.5 * (log_x + kLog2Pi) + (x * log_x - x) + 1 / (12 * x) - 1 / (360 * x * x * x);
}

double MathUtil::LogCombinations(int n, int k) {
  CHECK_GE(n, k);
  CHECK_GE(n, 0);
  CHECK_GE(k, 0);
  // Choosing k or n - k items gives the same count, so the smaller one is used. For n = 5, k = 3
  // this is 2, and the loop adds log(4/1) + log(5/2) = log 10.
  const int kk = (n / 2 >= k) ? k : n - k;
  // All three arguments are at least 16 here, where the series is accurate; smaller cases are
  // summed term by term.
  if (kk > 15) return Stirling(n) - Stirling(kk) - Stirling(n - kk);
  if (kk < 1) return 0;
  double sum = 0;
  for (int j = 1; j <= kk; ++j) sum += std::log(static_cast<double>(n - kk + j)) - std::log(j);
  return sum;
}

// Returns integers m and e with value = m * 2^e for finite input. 1.0f has a biased exponent of
// 127 and gives (2^23, -23).
std::pair<int32_t, int32_t> MathUtil::Decompose(float value) {
  constexpr int32_t kInfExponent = 0x7fffffff;
  if (std::isnan(value)) return {0, kInfExponent};
  if (std::isinf(value)) return {value > 0 ? 0x7fffffff : -0x7fffffff, kInfExponent};
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  const int32_t e = (bits >> 23) & 0xff;
  const int32_t f = bits & 0x7fffff;
  // Normal numbers get their implicit leading bit back; subnormals have none and share the
  // smallest exponent.
  std::pair<int32_t, int32_t> out = e != 0 ? std::make_pair(f + (1 << 23), e - 150)
                                           : std::make_pair(f, -149);
  // The sign is applied to the integer part, so -0.0f and 0.0f give the same pair.
  if (bits >> 31) out.first = -out.first;
  return out;
}

std::pair<int64_t, int32_t> MathUtil::Decompose(double value) {
  constexpr int32_t kInfExponent = 0x7fffffff;
  if (std::isnan(value)) return {0, kInfExponent};
  if (std::isinf(value)) {
    return {value > 0 ? 0x7fffffffffffffffLL : -0x7fffffffffffffffLL, kInfExponent};
  }
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  const int32_t e = (bits >> 52) & 0x7ff;
  const int64_t f = static_cast<int64_t>(bits & 0xfffffffffffffULL);
  // The same scheme with 52 fraction bits: 1.0 has a biased exponent of 1023 and gives (2^52,
  // -52).
  std::pair<int64_t, int32_t> out = e != 0 ? std::make_pair(f + (int64_t{1} << 52), e - 1075)
                                           : std::make_pair(f, int32_t{-1074});
  if (bits >> 63) out.first = -out.first;
  return out;
}
