// Halley's method on a sparse polynomial (see polynomial.h): the root finder
// behind radial undistortion. Cubic convergence near a simple root means a
// handful of iterations reach the distortion inverse at pixel precision.
//
//   const double c[] = {-d, 1.0, k1g};
//   double u;
//   bool ok = HalleysPolynomialSolver<0, 1, 3>(c, d, 1e-6, 1e-6, 10, &u);
#ifndef VISION_SFM_NUMERIC_POLYNOMIAL_SOLVER_H_
#define VISION_SFM_NUMERIC_POLYNOMIAL_SOLVER_H_

#include <cmath>

#include "glog/logging.h"
#include "vision/sfm/numeric/polynomial.h"

namespace vision {
namespace sfm {

// Iterates from x0 at most `max_iterations` times. Returns true with *root
// once |f(x)| < function_tol, or once a step is shorter than x_tol (then
// *root is the iterate before that step). Returns false when the iterations
// run out (or max_iterations < 1); *root then holds the last iterate (x0 when
// no step was taken), so a caller never reads an unset value.
template <int... kPowers>
bool HalleysPolynomialSolver(const double* coefficients, double x0, double function_tol,
                             double x_tol, int max_iterations, double* root) {
  double x = x0;
  for (int i = 0; i < max_iterations; ++i) {
    double f, df, d2f;
    SparsePolynomial<kPowers...>::Evaluate(coefficients, x, &f, &df, &d2f);
    if (std::abs(f) < function_tol) {
      VLOG(2) << "Converged on function_tol with abs(" << f << ") < " << function_tol;
      *root = x;
      return true;
    }
    const double step = f * df / (df * df - 0.5 * f * d2f);
    if (std::abs(step) < x_tol) {
      VLOG(2) << "Converged on x_tol with abs(" << step << ") < " << x_tol;
      *root = x;
      return true;
    }
    x -= step;
  }
  *root = x;
  return false;
}

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_NUMERIC_POLYNOMIAL_SOLVER_H_
