/*
 * Solves the cubic by fixing one variable at 1 and passing the monic remainder to MathUtil, or by
 * factoring when both end coefficients are zero.
 */
#include "vision/sfm/numeric/homogeneous_cubic.h"

#include "util/math/mathutil.h"

namespace vision {
namespace sfm {

int RealRootsForHomogeneousCubic(const double* coefficients, long double* x, long double* y) {
  const double c0 = coefficients[0];
  const double c1 = coefficients[1];
  const double c2 = coefficients[2];
  const double c3 = coefficients[3];
  if (c0 != 0.0) {
    y[0] = y[1] = y[2] = 1.0L;
    const double a = c1 / c0;
    const double b = c2 / c0;
    const double c = c3 / c0;
    return MathUtil::RealRootsForCubic(a, b, c, &x[0], &x[1], &x[2]) ? 3 : 1;
  }
  if (c3 != 0.0) {
    x[0] = x[1] = x[2] = 1.0L;
    const double a = c2 / c3;
    const double b = c1 / c3;
    // c0 is zero here, hence the zero constant term.
    return MathUtil::RealRootsForCubic(a, b, 0.0L, &y[0], &y[1], &y[2]) ? 3 : 1;
  }
  // What remains is x·y·(c1·x + c2·y) = 0, with one root per factor.
  x[0] = 1.0L;
  y[0] = 0.0L;
  x[1] = 0.0L;
  y[1] = 1.0L;
  x[2] = c2;
  y[2] = -c1;
  return 3;
}

}  // namespace sfm
}  // namespace vision
