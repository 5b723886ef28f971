/*
 * Builds a rotation from a raw three-element angle-axis vector, or from an arbitrary 3x3 matrix
 * through its singular value decomposition.
 */
#include "vision/sfm/numeric/rotation_matrix.h"

#include <cmath>

#include "Eigen/Geometry"
#include "Eigen/SVD"

namespace vision {
namespace sfm {

Eigen::Matrix3d RotationMatrixFromAngleAxis(const double* angle_axis) {
  const double x = angle_axis[0];
  const double y = angle_axis[1];
  const double z = angle_axis[2];
  const double angle = std::sqrt((x * x + y * y) + z * z);
  // An exactly zero length has no axis, and dividing by it below would give NaN.
  if (angle == 0.0) return Eigen::Matrix3d::Identity();
  const Eigen::Vector3d axis(x / angle, y / angle, z / angle);
  return Eigen::AngleAxisd(angle, axis).toRotationMatrix();
}

Eigen::Matrix3d ProjectToRotationMatrix(const Eigen::Matrix3d& m) {
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3d r = svd.matrixU() * svd.matrixV().transpose();
  const double det = r(0, 0) * (r(1, 1) * r(2, 2) - r(1, 2) * r(2, 1)) -
                     r(0, 1) * (r(1, 0) * r(2, 2) - r(1, 2) * r(2, 0)) +
                     r(0, 2) * (r(1, 0) * r(2, 1) - r(1, 1) * r(2, 0));
  // Negating a 3x3 matrix negates its determinant, so -1 becomes +1.
  if (det < 0.0) r = -r;
  return r;
}

}  // namespace sfm
}  // namespace vision
