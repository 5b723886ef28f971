// Sparse polynomials whose occurring powers are fixed at compile time, as the
// lens-distortion inverses need them: u + k1·g·u³ + k2·g²·u⁵ + k3·g³·u⁷ − d.
//
//   const double c[] = {-d, 1.0, k1g};              // powers 0, 1, 3
//   double f, df, d2f;
//   SparsePolynomial<0, 1, 3>::Evaluate(c, x, &f, &df, &d2f);
//
// coefficients[i] multiplies x to the power of the i-th template argument.
#ifndef VISION_SFM_NUMERIC_POLYNOMIAL_H_
#define VISION_SFM_NUMERIC_POLYNOMIAL_H_

namespace vision {
namespace sfm {

template <int... kPowers>
struct SparsePolynomial {
  static_assert(sizeof...(kPowers) > 0, "a polynomial needs at least one power");
  static constexpr int kNumTerms = sizeof...(kPowers);

  // Writes the value and the first and second derivatives at x.
  static void Evaluate(const double* coefficients, double x, double* value, double* first,
                       double* second) {
    constexpr int powers[] = {kPowers...};
    double f = 0.0;
    double df = 0.0;
    double d2f = 0.0;
    for (int i = 0; i < kNumTerms; ++i) {
      const int p = powers[i];
      const double c = coefficients[i];
      // x^(p-2), x^(p-1) and x^p from one running product.
      double x_p2 = 1.0;
      for (int k = 2; k < p; ++k) x_p2 *= x;
      const double x_p1 = p >= 2 ? x_p2 * x : 1.0;
      const double x_p = p >= 1 ? x_p1 * x : 1.0;
      f += c * x_p;
      if (p >= 1) df += c * p * x_p1;
      if (p >= 2) d2f += c * p * (p - 1) * x_p2;
    }
    *value = f;
    *first = df;
    *second = d2f;
  }
};

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_NUMERIC_POLYNOMIAL_H_
