// Rotation matrices from angle-axis vectors and from near-rotations. The
// camera model stores its orientation as an angle-axis vector and expands it
// here whenever it needs the matrix.
//
//   const double w[3] = {0, 0, M_PI / 2};
//   Eigen::Matrix3d r = RotationMatrixFromAngleAxis(w);   // x axis -> y axis
#ifndef VISION_SFM_NUMERIC_ROTATION_MATRIX_H_
#define VISION_SFM_NUMERIC_ROTATION_MATRIX_H_

#include "Eigen/Core"

namespace vision {
namespace sfm {

// The rotation by |w| radians about w/|w|; the identity when w is exactly 0.
// No small-angle shortcut: tiny vectors still go through sine and cosine.
Eigen::Matrix3d RotationMatrixFromAngleAxis(const double* angle_axis);

// The rotation nearest to `m` in the Frobenius sense (U·Vᵀ of its SVD), with
// its sign flipped when that product is a reflection.
Eigen::Matrix3d ProjectToRotationMatrix(const Eigen::Matrix3d& m);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_NUMERIC_ROTATION_MATRIX_H_
