/*
 * Inverts the lens distortion by repeated 2×2 linear solves, each built from the error and
 * Jacobian at the current estimate.
 */
#include "vision/sfm/projection/radial_and_tangential_undistort.h"

#include <cmath>
#include <limits>

namespace vision {
namespace sfm {
namespace {

constexpr int kMaxUpdates = 10;
constexpr double kSquaredResidualTolerance = 1e-12;

}  // namespace

void RadialAndTangentialUndistort(double xd, double yd, double k1, double k2, double k3, double p1,
                                  double p2, double* x, double* y, double* squared_residual) {
  double ux = xd;
  double uy = yd;
  // The error is computed before either exit test, so the reported residual belongs to the
  // returned point; ten updates take eleven evaluations.
  for (int i = 0;; ++i) {
    const double xx = ux * ux;
    const double yy = uy * uy;
    const double xy = ux * uy;
    const double r2 = xx + yy;
    const double radial = 1.0 + r2 * (k1 + r2 * (k2 + r2 * k3));
    const double ex = ux * radial + 2.0 * p1 * xy + p2 * (r2 + 2.0 * xx) - xd;
    const double ey = uy * radial + p1 * (r2 + 2.0 * yy) + 2.0 * p2 * xy - yd;
    *squared_residual = ex * ex + ey * ey;
    if (i >= kMaxUpdates || *squared_residual < kSquaredResidualTolerance) break;

    // Derivative of the radial factor with respect to r², hence the factor 2 in the terms that use
    // it.
    const double radial_prime = k1 + 2.0 * k2 * r2 + 3.0 * k3 * r2 * r2;
    const double j00 = radial + 2.0 * xx * radial_prime + 2.0 * p1 * uy + 6.0 * p2 * ux;
    const double j01 = 2.0 * xy * radial_prime + 2.0 * p1 * ux + 2.0 * p2 * uy;
    // Both cross derivatives are the same expression, so the Jacobian is symmetric.
    const double j10 = j01;
    const double j11 = radial + 2.0 * yy * radial_prime + 6.0 * p1 * uy + 2.0 * p2 * ux;
    // The negated determinant, so the update below is x − J⁻¹·e.
    const double det = j10 * j01 - j00 * j11;
    if (std::abs(det) < std::numeric_limits<double>::epsilon()) break;
    ux += (j11 * ex - j01 * ey) / det;
    uy += (j00 * ey - j10 * ex) / det;
  }
  *x = ux;
  *y = uy;
}

}  // namespace sfm
}  // namespace vision
