/*
 * Checks the numeric helpers against tabulated roots and small cases worked by hand. The two
 * table-driven tests turn each computed root into the index of an expected one through Match,
 * which uses Tolerance, and then compare counts, so the order of roots does not matter there.
 * Order, boundary cases and untouched outputs are pinned separately with literal values. The
 * remaining tests check identities, such as the Bézout equation or rebuilding a double from its
 * parts, beside exact results.
 */
#include "util/math/mathutil.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "gtest/gtest.h"

namespace {

// One monic polynomial with its distinct real roots. The leading 1 is not stored, and a cubic
// reads only coeffs[0..2]. Only the first `distinct` entries of `roots` count; it may be smaller
// than the number of real roots when some are multiple.
struct RootCase {
  double coeffs[4];
  int distinct;
  struct {
    double value;
    int multiplicity;
  } roots[4];
};
// Real roots from numpy.roots (make_root_expectations.py).
#include "util/math/root_expectations.inc"

// Multiple roots are ill-conditioned: numpy and we both find them only to
// about the square (or cube) root of the precision.
double Tolerance(double root, int multiplicity) {
  // The bound is absolute up to magnitude 1 and relative above it: a simple root at 1000 may be
  // off by 1e-6, a double root at 0.5 by 1e-4.
  return (multiplicity == 1 ? 1e-9 : 1e-4) * std::max(1.0, std::abs(root));
}

// Index of the expected root within tolerance of `x`, or -1.
int Match(const RootCase& c, long double x) {
  // The first entry in range wins, so expected roots must lie further apart than their tolerances.
  // A NaN fails the comparison with each entry and ends as -1.
  for (int i = 0; i < c.distinct; ++i) {
    if (std::abs(static_cast<double>(x) - c.roots[i].value) <=
        Tolerance(c.roots[i].value, c.roots[i].multiplicity)) {
      return i;
    }
  }
  return -1;
}

TEST(MathUtilTest, CubicRootsAgreeWithNumpy) {
  for (const RootCase& c : kCubicCases) {
    SCOPED_TRACE(::testing::Message() << c.coeffs[0] << ", " << c.coeffs[1] << ", " << c.coeffs[2]);
    // `total` counts real roots with multiplicity, `simple` only those of multiplicity 1. A simple
    // root beside a double one gives total 3 and simple 1.
    int total = 0, simple = 0;
    for (int i = 0; i < c.distinct; ++i) {
      total += c.roots[i].multiplicity;
      simple += c.roots[i].multiplicity == 1;
    }
    // The value -999 marks slots that have not been written; the one-root branch below relies on
    // it.
    long double x[3] = {-999, -999, -999};
    const bool three = MathUtil::RealRootsForCubic(c.coeffs[0], c.coeffs[1], c.coeffs[2], &x[0],
                                                   &x[1], &x[2]);
    // Only the clear cases fix the return value. With a double root, rounding can put the cubic on
    // either side of the boundary, so both answers are accepted and checked in the branches below.
    if (simple == 3) {
      EXPECT_TRUE(three);
    }
    if (total == 1) {
      EXPECT_FALSE(three);
    }
    if (three) {
      // The three values are the real roots counted with multiplicity.
      std::vector<int> used(c.distinct, 0);
      for (long double xi : x) {
        const int m = Match(c, xi);
        ASSERT_GE(m, 0) << static_cast<double>(xi);
        ++used[m];
      }
      // Comparing counts catches a root reported twice in place of another, which matching alone
      // would let through.
      for (int i = 0; i < c.distinct; ++i) EXPECT_EQ(used[i], c.roots[i].multiplicity);
    } else {
      // One root: a simple real root, the others left untouched.
      const int m = Match(c, x[0]);
      // The assertion must come before c.roots[m] is read, since m may be -1.
      ASSERT_GE(m, 0) << static_cast<double>(x[0]);
      EXPECT_EQ(c.roots[m].multiplicity, 1);
      EXPECT_EQ(x[1], -999);
      EXPECT_EQ(x[2], -999);
    }
  }
}

TEST(MathUtilTest, QuarticRootsAgreeWithNumpy) {
  for (const RootCase& c : kQuarticCases) {
    SCOPED_TRACE(::testing::Message() << c.coeffs[0] << ", " << c.coeffs[1] << ", " << c.coeffs[2]
                                      << ", " << c.coeffs[3]);
    int total = 0;
    for (int i = 0; i < c.distinct; ++i) total += c.roots[i].multiplicity;
    // Left uninitialised on purpose of the contract: only the first n entries may be read.
    long double roots[4];
    const int n = MathUtil::RealRootsForQuartic(c.coeffs[0], c.coeffs[1], c.coeffs[2],
                                                c.coeffs[3], roots);
    // Every real root is found; a multiple root may be written once.
    EXPECT_GE(n, c.distinct);
    // For a double root and two simple ones, distinct is 3 and total is 4, so n may be 3 or 4.
    // With no real roots both bounds are 0.
    EXPECT_LE(n, total);
    std::vector<bool> found(c.distinct, false);
    for (int i = 0; i < n; ++i) {
      const int m = Match(c, roots[i]);
      ASSERT_GE(m, 0) << static_cast<double>(roots[i]);
      found[m] = true;
    }
    // The loop above shows that nothing false was returned; this one shows that no expected root
    // was missed.
    for (int i = 0; i < c.distinct; ++i) EXPECT_TRUE(found[i]) << c.roots[i].value;
  }
}

TEST(MathUtilTest, RootOrderAndBoundaryCases) {
  long double x1 = 0, x2 = 0, x3 = 0;
  // x³ - 6x² + 11x - 6 = (x - 1)(x - 2)(x - 3). The outputs are expected as 1, 3, 2, so callers
  // cannot count on ascending order.
  EXPECT_TRUE(MathUtil::RealRootsForCubic(-6, 11, -6, &x1, &x2, &x3));
  EXPECT_NEAR(x1, 1, 1e-12);
  EXPECT_NEAR(x2, 3, 1e-12);
  EXPECT_NEAR(x3, 2, 1e-12);
  EXPECT_FALSE(MathUtil::RealRootsForCubic(0, 0, -8, &x1, &x2, &x3));
  EXPECT_NEAR(x1, 2, 1e-12);
  EXPECT_TRUE(MathUtil::RealRootsForCubic(0, 1, 0, &x1, &x2, &x3));
  EXPECT_EQ(x1, 0);
  EXPECT_EQ(x2, 0);
  EXPECT_EQ(x3, 0);
  // The double root lies on the boundary: one root reported.
  EXPECT_FALSE(MathUtil::RealRootsForCubic(0, -3, 2, &x1, &x2, &x3));
  // x³ - 3x + 2 = (x - 1)²(x + 2), so the simple root is -2 and the double root 1 is not reported.
  EXPECT_NEAR(x1, -2, 1e-12);

  struct Case {
    double a, b, c, d;
    std::vector<double> want;  // in the order written
  };
  // In factored form: (x-1)(x-2)(x-3)(x-4), whose roots come out unsorted; (x²+1)(x²+4), with no
  // real root; (x²-1)², whose two double roots are written once each; and x(x³+1), with roots -1
  // and 0.
  const Case kCases[] = {
      {-10, 35, -50, 24, {1, 4, 2, 3}},
      {0, 5, 0, 4, {}},
      {0, -2, 0, 1, {-1, 1}},
      {0, 0, 1, 0, {-1, 0}},
  };
  for (const Case& c : kCases) {
    long double roots[4];
    const int n = MathUtil::RealRootsForQuartic(c.a, c.b, c.c, c.d, roots);
    // A wrong count must stop the test here, because the loop indexes `want` by n.
    ASSERT_EQ(n, static_cast<int>(c.want.size())) << c.a << " " << c.b << " " << c.c << " " << c.d;
    for (int i = 0; i < n; ++i) EXPECT_NEAR(roots[i], c.want[i], 1e-9) << i;
  }
}

// Close to a double root the trigonometric branch is taken with a cosine
// argument that rounds past ±1; the roots must still be finite and right.
TEST(MathUtilTest, CubicNearDoubleRootGivesFiniteRoots) {
  // Each pair is the double root r1 followed by the simple root r2.
  const double kPairs[][2] = {{0.011806824939405658, -2.9984835885192864},
                              {-0.066891242156583708, 4.7244278669977078},
                              {-0.34614834766135338, 4.6198517314024592}};
  for (const auto& p : kPairs) {
    const long double r1 = p[0], r2 = p[1];
    // (x - r1)² (x - r2)
    const long double a = -(2 * r1 + r2), b = r1 * r1 + 2 * r1 * r2, c = -r1 * r1 * r2;
    long double x[3] = {0, 0, 0};
    const bool three = MathUtil::RealRootsForCubic(a, b, c, &x[0], &x[1], &x[2]);
    for (int i = 0; i < (three ? 3 : 1); ++i) {
      ASSERT_TRUE(std::isfinite(static_cast<double>(x[i]))) << p[0] << " root " << i;
      // Distance to the nearer of the two true roots. The limit of 1e-6 is loose because a tiny
      // change in the coefficients moves a double root by about its square root.
      const double d = std::min(std::abs(static_cast<double>(x[i] - r1)),
                                std::abs(static_cast<double>(x[i] - r2)));
      EXPECT_LT(d, 1e-6) << p[0] << " root " << i;
    }
  }
}

TEST(MathUtilTest, DegenerateQuadratic) {
  long double r1 = -7, r2 = -7;
  // 2x - 4 = 0 has the root 2; the second root of the vanished quadratic term is reported as +∞.
  EXPECT_EQ(MathUtil::DegenerateQuadraticRoots(2, -4, &r1, &r2), 2);
  EXPECT_EQ(r1, 2);
  EXPECT_EQ(r2, std::numeric_limits<long double>::infinity());
  // Refilled so that the next call can be seen to write nothing when there is no solution.
  r1 = r2 = -7;
  EXPECT_EQ(MathUtil::DegenerateQuadraticRoots(0, 3, &r1, &r2), 0);
  EXPECT_EQ(r1, -7);
  EXPECT_EQ(MathUtil::DegenerateQuadraticRoots(0, 0, &r1, &r2), 1);
  EXPECT_EQ(r1, 0);
  EXPECT_EQ(r2, 0);
}

TEST(MathUtilTest, ExtendedGCD) {
  struct Case {
    uint32_t x, y, gcd;
  };
  const Case kCases[] = {{240, 46, 2}, {7, 0, 7}, {0, 9, 9},       {17, 5, 1},
                         {1071, 462, 21}, {0x7fffffff, 0x7ffffffe, 1}, {1u << 30, 3u << 20, 1u << 20}};
  for (const Case& c : kCases) {
    int32_t s = 0, t = 0;
    EXPECT_EQ(MathUtil::ExtendedGCD(c.x, c.y, &s, &t), c.gcd) << c.x << " " << c.y;
    // The products are formed in 64 bits, since an operand near 2^31 times its coefficient can
    // exceed 32 bits.
    EXPECT_EQ(int64_t{c.x} * s + int64_t{c.y} * t, c.gcd) << c.x << " " << c.y;
  }
  int32_t s, t;
  MathUtil::ExtendedGCD(240, 46, &s, &t);
  // Bézout coefficients are not unique: 240·14 - 46·73 is also 2. These lines pin the pair
  // returned, here 240·(-9) + 46·47 = 2.
  EXPECT_EQ(s, -9);
  EXPECT_EQ(t, 47);
  MathUtil::ExtendedGCD(7, 0, &s, &t);
  EXPECT_EQ(s, 1);
  EXPECT_EQ(t, 0);
}

TEST(MathUtilTest, HarmonicStirlingAndLogCombinations) {
  double h = 0;
  for (int n = 1; n <= 1000; ++n) {
    // Running sum of 1/n, the reference value for the approximation at this n.
    h += 1.0 / n;
    double error = 0;
    const double approx = MathUtil::Harmonic(n, &error);
    // The result is off by about the reported error (plus the truncated
    // Euler constant).
    EXPECT_NEAR(approx, h, 2 * error + 1e-10) << n;
    // At n = 1 the reported error is 1/256, about 0.004; by n = 1000 it is near 4e-15, and the
    // fixed 1e-10 above dominates the tolerance.
    EXPECT_DOUBLE_EQ(error, 1 / (256 * std::pow(double(n), 4)));
  }
  // lgamma(x + 1) is ln(x!), so the allowed error is one millionth of the expected value.
  for (double x : {5.0, 20.0, 170.0, 1e6}) EXPECT_NEAR(MathUtil::Stirling(x), std::lgamma(x + 1), 1e-6 * std::lgamma(x + 1)) << x;

  EXPECT_NEAR(MathUtil::LogCombinations(5, 2), std::log(10.0), 1e-12);
  EXPECT_NEAR(MathUtil::LogCombinations(5, 3), std::log(10.0), 1e-12);
  EXPECT_EQ(MathUtil::LogCombinations(5, 0), 0);
  EXPECT_EQ(MathUtil::LogCombinations(5, 5), 0);
  // ln C(40, 20) = ln 137846528820, by the Stirling form.
  EXPECT_NEAR(MathUtil::LogCombinations(40, 20), std::log(137846528820.0), 1e-6);
  // Exact equality pins the formula ln n! - ln k! - ln (n-k)! with both lower terms equal to
  // Stirling(20).
  EXPECT_EQ(MathUtil::LogCombinations(40, 20),
            MathUtil::Stirling(40) - 2 * MathUtil::Stirling(20));
  EXPECT_DEATH(MathUtil::LogCombinations(3, 4), "n >= k");
  // k = -3 keeps n >= k true, so that check cannot be the one that stops this call.
  EXPECT_DEATH(MathUtil::LogCombinations(-2, -3), "n >= 0");
  EXPECT_DEATH(MathUtil::LogCombinations(2, -1), "k >= 0");
  double e;
  EXPECT_DEATH(MathUtil::Harmonic(0, &e), "n > 0");
}

TEST(MathUtilTest, DecomposeIsExact) {
  struct FloatCase {
    float v;
    int32_t mantissa, exponent;
  };
  // Normal values carry a full 24-bit mantissa: 1 = 2^23 · 2^-23 and -3.5 = -14680064 · 2^-22.
  // Both zeros share the exponent of the smallest subnormal, and the sign of -0 is lost.
  const FloatCase kFloats[] = {
      {1.0f, 8388608, -23},
      {0.0f, 0, -149},
      {-0.0f, 0, -149},
      {std::numeric_limits<float>::denorm_min(), 1, -149},
      {-3.5f, -14680064, -22},
      {std::numeric_limits<float>::infinity(), 0x7fffffff, 0x7fffffff},
      {-std::numeric_limits<float>::infinity(), -0x7fffffff, 0x7fffffff},
      {std::numeric_limits<float>::quiet_NaN(), 0, 0x7fffffff},
  };
  for (const FloatCase& c : kFloats) {
    const auto [m, e] = MathUtil::Decompose(c.v);
    EXPECT_EQ(m, c.mantissa) << c.v;
    EXPECT_EQ(e, c.exponent) << c.v;
  }
  struct DoubleCase {
    double v;
    int64_t mantissa;
    int32_t exponent;
  };
  const DoubleCase kDoubles[] = {
      {-0.5, -(int64_t{1} << 52), -53},
      {1.0, int64_t{1} << 52, -52},
      {0.0, 0, -1074},
      {std::numeric_limits<double>::denorm_min(), 1, -1074},
      {std::numeric_limits<double>::infinity(), 0x7fffffffffffffff, 0x7fffffff},
      {-std::numeric_limits<double>::infinity(), -0x7fffffffffffffff, 0x7fffffff},
      {std::numeric_limits<double>::quiet_NaN(), 0, 0x7fffffff},
  };
  for (const DoubleCase& c : kDoubles) {
    const auto [m, e] = MathUtil::Decompose(c.v);
    EXPECT_EQ(m, c.mantissa) << c.v;
    EXPECT_EQ(e, c.exponent) << c.v;
  }
  for (double v : {3.141592653589793, -1e300, 6.02e23, 1e-310}) {
    const auto [m, e] = MathUtil::Decompose(v);
    // A finite double's mantissa fits in 53 bits, so the cast is exact and ldexp must give back
    // the same value, also for the subnormal 1e-310.
    EXPECT_EQ(std::ldexp(static_cast<double>(m), e), v);
  }
}

}  // namespace
