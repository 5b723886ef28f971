// Inverse of the full lens distortion (radial k1, k2, k3 and tangential
// p1, p2) on normalised image coordinates, by Newton's method.
//
//   double x, y, residual;
//   RadialAndTangentialUndistort(xd, yd, k1, k2, k3, p1, p2, &x, &y, &residual);
#ifndef VISION_SFM_PROJECTION_RADIAL_AND_TANGENTIAL_UNDISTORT_H_
#define VISION_SFM_PROJECTION_RADIAL_AND_TANGENTIAL_UNDISTORT_H_

namespace vision {
namespace sfm {

// Starts at the distorted point and takes at most ten Newton updates,
// stopping early once the squared residual |D(x, y) − (xd, yd)|² is below
// 1e-12 or the Jacobian is singular. Writes the last iterate and its squared
// residual, which tells a caller how well the inverse was found.
void RadialAndTangentialUndistort(double xd, double yd, double k1, double k2, double k3, double p1,
                                  double p2, double* x, double* y, double* squared_residual);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_PROJECTION_RADIAL_AND_TANGENTIAL_UNDISTORT_H_
