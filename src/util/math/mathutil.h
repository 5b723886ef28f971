// Closed-form numeric helpers: real roots of degenerate quadratics, cubics
// and quartics, the extended Euclidean algorithm, harmonic-number and
// Stirling approximations, log binomial coefficients, and the split of a
// float into integer mantissa and exponent.
//
//   long double r[4];
//   int n = MathUtil::RealRootsForQuartic(a, b, c, d, r);  // roots of x⁴+ax³+bx²+cx+d
//   long double x1, x2, x3;
//   bool three = MathUtil::RealRootsForCubic(a, b, c, &x1, &x2, &x3);
//
// The root finders work in x86 extended precision. Polynomials are monic.
#ifndef UTIL_MATH_MATHUTIL_H_
#define UTIL_MATH_MATHUTIL_H_

#include <cstdint>
#include <utility>

class MathUtil {
 public:
  // Roots of b·x + c = 0 read as a quadratic with leading coefficient 0:
  // 2 (r1 = -c/b, r2 = +∞) for b != 0; 0 for b = 0, c != 0 (nothing written);
  // 1 (r1 = r2 = 0) for b = c = 0.
  static int DegenerateQuadraticRoots(long double b, long double c, long double* r1,
                                      long double* r2);

  // Real roots of x³ + a·x² + b·x + c. True with three roots in x1..x3, or
  // false with the single real root in x1 (x2, x3 untouched). A double root
  // sits on the boundary and gives false with the simple root only.
  static bool RealRootsForCubic(long double a, long double b, long double c, long double* x1,
                                long double* x2, long double* x3);

  // Real roots of x⁴ + a·x³ + b·x² + c·x + d written to roots[0..]; returns
  // how many (0 to 4). A double root of a quadratic factor is written once.
  static int RealRootsForQuartic(long double a, long double b, long double c, long double d,
                                 long double* roots);

  // gcd(x, y) with x·s + y·t = gcd. Operands must be below 2^31.
  static uint32_t ExtendedGCD(uint32_t x, uint32_t y, int32_t* s, int32_t* t);

  // The n-th harmonic number (n > 0) by its asymptotic series; *error gets
  // the size of the first omitted term.
  static double Harmonic(int64_t n, double* error);

  // ln(x!) by Stirling's series.
  static double Stirling(double x);

  // ln C(n, k), for 0 <= k <= n.
  static double LogCombinations(int n, int k);

  // value = mantissa · 2^exponent exactly. NaN gives mantissa 0, ±∞ the
  // largest mantissa of that sign; all three with exponent 0x7fffffff.
  static std::pair<int32_t, int32_t> Decompose(float value);
  static std::pair<int64_t, int32_t> Decompose(double value);
};

#endif  // UTIL_MATH_MATHUTIL_H_
