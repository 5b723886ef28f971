#include "vision/sfm/projection/polynomial_radial_distortion.h"

#include <cmath>

#include "vision/sfm/numeric/polynomial_solver.h"

namespace vision {
namespace sfm {
namespace {

constexpr double kCentreTolerance = 1e-6;
constexpr double kFunctionTolerance = 1e-6;
constexpr double kStepTolerance = 1e-6;
constexpr int kMaxIterations = 10;

}  // namespace

void PolynomialRadialDistort(double x, double y, double k1, double k2, double k3, double* xd,
                             double* yd) {
  const double r2 = x * x + y * y;
  const double radial = 1.0 + r2 * (k1 + r2 * (k2 + r2 * k3));
  *xd = x * radial;
  *yd = y * radial;
}

void PolynomialRadialUndistort(double xd, double yd, double k1, double k2, double k3, double* x,
                               double* y) {
  const bool x_is_major = std::abs(xd) > std::abs(yd);
  const double major_d = x_is_major ? xd : yd;
  const double minor_d = x_is_major ? yd : xd;
  if (std::abs(major_d) < kCentreTolerance) {
    *x = xd;
    *y = yd;
    return;
  }
  // With m = minor/major fixed, r² = g·u² for the undistorted major u, and
  // u·(1 + k1·g·u² + k2·g²·u⁴ + k3·g³·u⁶) = major_d is one scalar equation.
  const double m = minor_d / major_d;
  const double g = 1.0 + m * m;
  const double coefficients[] = {-major_d, 1.0, k1 * g, k2 * g * g, k3 * g * g * g};
  double u = major_d;
  // The polynomial is cut after its highest non-zero term: cheaper, and a
  // lower degree has fewer spurious roots for the iteration to fall into.
  if (k3 != 0.0) {
    HalleysPolynomialSolver<0, 1, 3, 5, 7>(coefficients, major_d, kFunctionTolerance,
                                           kStepTolerance, kMaxIterations, &u);
  } else if (k2 != 0.0) {
    HalleysPolynomialSolver<0, 1, 3, 5>(coefficients, major_d, kFunctionTolerance, kStepTolerance,
                                        kMaxIterations, &u);
  } else {
    HalleysPolynomialSolver<0, 1, 3>(coefficients, major_d, kFunctionTolerance, kStepTolerance,
                                     kMaxIterations, &u);
  }
  if (!std::isfinite(u)) u = major_d;
  if (x_is_major) {
    *x = u;
    *y = m * u;
  } else {
    *y = u;
    *x = m * u;
  }
}

}  // namespace sfm
}  // namespace vision
