// Three-term polynomial radial distortion on normalised image coordinates and
// its inverse. The distortion scales a point by
// 1 + k1·r² + k2·r⁴ + k3·r⁶, r² = x² + y².
//
//   double xd, yd, x, y;
//   PolynomialRadialDistort(0.3, -0.2, k1, k2, k3, &xd, &yd);
//   PolynomialRadialUndistort(xd, yd, k1, k2, k3, &x, &y);   // ≈ (0.3, -0.2)
#ifndef VISION_SFM_PROJECTION_POLYNOMIAL_RADIAL_DISTORTION_H_
#define VISION_SFM_PROJECTION_POLYNOMIAL_RADIAL_DISTORTION_H_

namespace vision {
namespace sfm {

void PolynomialRadialDistort(double x, double y, double k1, double k2, double k3, double* xd,
                             double* yd);

// Solves the distortion for the undistorted point with Halley's method on one
// coordinate (the larger in magnitude; the ratio of the two does not change),
// to about 1e-6 in normalised units, in at most 10 iterations. Points within
// 1e-6 of the centre come back unchanged. Should the solver not converge, the
// result is its last iterate, or the distorted point itself if that iterate
// is not finite; the result is thus always set.
void PolynomialRadialUndistort(double xd, double yd, double k1, double k2, double k3, double* x,
                               double* y);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_PROJECTION_POLYNOMIAL_RADIAL_DISTORTION_H_
