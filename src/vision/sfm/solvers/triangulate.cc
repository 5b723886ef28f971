#include "vision/sfm/solvers/triangulate.h"

#include <cmath>

#include "Eigen/Core"
#include "Eigen/Eigenvalues"
#include "glog/logging.h"

namespace vision {
namespace sfm {

bool TriangulateUsingDLT(int n, const double* const* projection_matrices,
                         const double* image_points, double* point) {
  CHECK_GE(n, 2) << "At least two cameras are required";
  Eigen::Matrix<double, Eigen::Dynamic, 4> a(2 * n, 4);
  for (int i = 0; i < n; ++i) {
    const Eigen::Map<const Eigen::Matrix<double, 3, 4>> p(projection_matrices[i]);
    const double x = image_points[2 * i];
    const double y = image_points[2 * i + 1];
    a.row(2 * i) = p.row(0) - x * p.row(2);
    a.row(2 * i + 1) = p.row(1) - y * p.row(2);
  }
  const Eigen::Matrix4d m = a.transpose() * a;
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix4d> eigen(m);
  if (eigen.info() != Eigen::Success) return false;
  // A second negligible eigenvalue means the null space is not a single
  // direction; the second vector is the one away from the degenerate one.
  const double negligible = 1e-15 * m.trace();
  const int which = negligible > eigen.eigenvalues()(1) ? 1 : 0;
  Eigen::Map<Eigen::Vector4d>{point} = eigen.eigenvectors().col(which);
  return true;
}

void HomogeneousRayIntersection(int n, const double* ray_origins,
                                const double* ray_directions, double* point) {
  Eigen::Matrix3d a = n * Eigen::Matrix3d::Identity();
  Eigen::Vector3d b = Eigen::Vector3d::Zero();
  for (int i = 0; i < n; ++i) {
    const Eigen::Map<const Eigen::Vector3d> o(ray_origins + 3 * i);
    const Eigen::Map<const Eigen::Vector3d> d(ray_directions + 3 * i);
    a -= d * d.transpose();
    b += o - d.dot(o) * d;
  }
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(a);
  const Eigen::Vector3d& lambda = eigen.eigenvalues();
  const Eigen::Matrix3d& e = eigen.eigenvectors();
  Eigen::Map<Eigen::Vector4d> out(point);
  if (lambda(0) / lambda(2) < 1e-14) {
    out << e.col(0), 0.0;
    return;
  }
  // lambda0 * A^-1 * b through the eigen-basis keeps the scale bounded when
  // the rays are close to parallel.
  Eigen::Vector3d y = Eigen::Vector3d::Zero();
  for (int k = 0; k < 3; ++k) y += (lambda(0) / lambda(k)) * e.col(k) * e.col(k).dot(b);
  const double norm = y.norm();
  if (norm == 0.0) {
    // The rays meet at the origin of the frame, which the unit-direction
    // normalisation cannot represent; answer as for rays without baseline.
    out << e.col(0), 0.0;
    return;
  }
  out << y / norm, lambda(0) / norm;
}

bool IsTriangulationAngleSufficient(int n, const double* ray_directions,
                                    double min_angle_degrees) {
  const double cos_min = std::cos(min_angle_degrees * 3.141592653589793 / 180.0);
  for (int i = 1; i < n; ++i) {
    const Eigen::Map<const Eigen::Vector3d> di(ray_directions + 3 * i);
    for (int j = 0; j < i; ++j) {
      const Eigen::Map<const Eigen::Vector3d> dj(ray_directions + 3 * j);
      if (cos_min > di.dot(dj)) return true;
    }
  }
  return false;
}

}  // namespace sfm
}  // namespace vision
