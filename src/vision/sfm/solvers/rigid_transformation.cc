/*
 * Fits the rotation and translation that carry one point set onto the other. Both sets are centred
 * on their means, the products of the centred points are summed into a 3x3 matrix, and the
 * rotation is read from the dominant eigenvector of a symmetric 4x4 matrix built from it. The
 * translation comes last, because it needs the rotation.
 */
#include "vision/sfm/solvers/rigid_transformation.h"

#include <limits>

#include "Eigen/Core"
#include "Eigen/Eigenvalues"
#include "Eigen/Geometry"
#include "glog/logging.h"

namespace vision {
namespace sfm {

bool RigidTransformationFromNPoints(int num_points, const double* first_points,
                                    const double* second_points, double* rotation,
                                    double* translation) {
  CHECK(num_points >= 3);
  using Points = Eigen::Map<const Eigen::Matrix<double, 3, Eigen::Dynamic>>;
  const Points a(first_points, 3, num_points);
  const Points b(second_points, 3, num_points);
  const Eigen::Vector3d mean_a = a.rowwise().mean();
  const Eigen::Vector3d mean_b = b.rowwise().mean();
  Eigen::Matrix3d s = Eigen::Matrix3d::Zero();
  for (int i = 0; i < num_points; ++i) {
    s += (a.col(i) - mean_a) * (b.col(i) - mean_b).transpose();
  }
  s /= num_points;

  const double trace = s.trace();
  Eigen::Matrix4d n;
  n << trace, s(1, 2) - s(2, 1), s(2, 0) - s(0, 2), s(0, 1) - s(1, 0),  //
      s(1, 2) - s(2, 1), 2 * s(0, 0) - trace, s(0, 1) + s(1, 0), s(2, 0) + s(0, 2),  //
      s(2, 0) - s(0, 2), s(0, 1) + s(1, 0), 2 * s(1, 1) - trace, s(1, 2) + s(2, 1),  //
      s(0, 1) - s(1, 0), s(2, 0) + s(0, 2), s(1, 2) + s(2, 1), 2 * s(2, 2) - trace;
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix4d> eigen(n);

  int best = -1;
  // min() is the smallest positive normal double, so a zero or negative eigenvalue is not picked
  // and best stays -1 when none is positive.
  double largest = std::numeric_limits<double>::min();
  for (int i = 0; i < 4; ++i) {
    if (eigen.eigenvalues()(i) > largest) {
      largest = eigen.eigenvalues()(i);
      best = i;
    }
  }
  if (best < 0) return false;

  const Eigen::Vector4d q = eigen.eigenvectors().col(best);
  // Eigen's constructor takes w first, the order of q.
  const Eigen::Quaterniond quaternion(q(0), q(1), q(2), q(3));
  const Eigen::Vector3d t = mean_b - quaternion * mean_a;
  for (int k = 0; k < 4; ++k) rotation[k] = q(k);
  for (int k = 0; k < 3; ++k) translation[k] = t(k);
  return true;
}

}  // namespace sfm
}  // namespace vision
