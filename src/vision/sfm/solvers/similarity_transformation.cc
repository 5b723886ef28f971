/*
 * Fits scale, rotation and translation between paired points in closed form. The centred points
 * give a covariance and the spread of the first set; the SVD of the covariance yields the
 * rotation, its singular values over the spread the scale, and the means then fix the translation.
 * The outputs are written only after the scale has passed its range check.
 */
#include "vision/sfm/solvers/similarity_transformation.h"

#include <cmath>
#include <vector>

#include "Eigen/Core"
#include "Eigen/Geometry"
#include "Eigen/SVD"
#include "glog/logging.h"

namespace vision {
namespace sfm {

bool SimilarityTransformationFromNPoints(int num_points, const double* first_points,
                                         const double* second_points, double* scale,
                                         double* rotation, double* translation) {
  if (num_points < 3) return false;
  std::vector<Eigen::Vector3d> p1, p2;
  p1.reserve(num_points);
  p2.reserve(num_points);
  for (int i = 0; i < num_points; ++i) {
    p1.emplace_back(first_points[3 * i], first_points[3 * i + 1], first_points[3 * i + 2]);
    p2.emplace_back(second_points[3 * i], second_points[3 * i + 1], second_points[3 * i + 2]);
  }
  CHECK(p1.size() == p2.size());

  const double n = static_cast<double>(num_points);
  Eigen::Vector3d mean1 = Eigen::Vector3d::Zero();
  Eigen::Vector3d mean2 = Eigen::Vector3d::Zero();
  for (int i = 0; i < num_points; ++i) {
    mean1 += p1[i];
    mean2 += p2[i];
  }
  mean1 /= n;
  mean2 /= n;

  double spread = 0;  // Σ‖p1 − μ1‖², divided by n below
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
  for (int i = 0; i < num_points; ++i) {
    const Eigen::Vector3d d1 = p1[i] - mean1;
    spread += d1.squaredNorm();
    covariance += (p2[i] - mean2) * d1.transpose();
  }
  covariance /= n;

  const Eigen::JacobiSVD<Eigen::Matrix3d, Eigen::ColPivHouseholderQRPreconditioner> svd(
      covariance, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Matrix3d& u = svd.matrixU();
  const Eigen::Matrix3d& v = svd.matrixV();
  const Eigen::Vector3d& d = svd.singularValues();
  // A reflection would fit mirrored sets better; keep R a proper rotation.
  const double sign = u.determinant() * v.determinant() > -1e-15 ? 1.0 : -1.0;
  Eigen::Matrix3d s = Eigen::Matrix3d::Identity();
  // Singular values come in decreasing order, so flipping the third axis gives up the least fit.
  s(2, 2) = sign;
  const Eigen::Matrix3d r = u * s * v.transpose();
  // If the second set is the first doubled, the singular values sum to 2 * spread / n and c is 2.
  const double c = (d(0) + d(1) + sign * d(2)) / (spread / n);
  // Identical first points give 0 / 0, hence NaN; identical second points give a scale of 0, below
  // the lower bound.
  if (std::isnan(c) || c < 1e-4 || c > 1e8) return false;

  *scale = c;
  const Eigen::Vector3d t = mean2 - c * r * mean1;
  for (int i = 0; i < 3; ++i) translation[i] = t(i);
  const Eigen::Quaterniond q(r);
  rotation[0] = q.w();
  rotation[1] = q.x();
  rotation[2] = q.y();
  rotation[3] = q.z();
  return true;
}

}  // namespace sfm
}  // namespace vision
