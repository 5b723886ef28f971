/*
 * Composes and decomposes projection matrices through Eigen maps over the callers' arrays.
 * Decomposition factors the left block, settles the signs, solves for the centre from the last
 * column and normalises K at the end.
 */
#include "vision/sfm/utils/projection_matrix.h"

#include "Eigen/Core"
#include "vision/sfm/numeric/matrix_rq.h"

namespace vision {
namespace sfm {

void CalibrationMatrixFromIntrinsics(const CameraIntrinsics& intrinsics, double* calibration) {
  Eigen::Map<Eigen::Matrix3d> k(calibration);
  // The comma initialiser fills row by row while the map stores by column, so the skew lands in
  // calibration[3] and the principal point in calibration[6] and [7].
  k << intrinsics.focal_length, intrinsics.skew, intrinsics.principal_point[0],  //
      0.0, intrinsics.focal_length * intrinsics.pixel_aspect_ratio,
      intrinsics.principal_point[1],  //
      0.0, 0.0, 1.0;
}

void ComposeProjectionMatrix(const CameraIntrinsics& intrinsics, const double* rotation,
                             const double* position, double* projection) {
  Eigen::Matrix3d k;
  CalibrationMatrixFromIntrinsics(intrinsics, k.data());
  const Eigen::Matrix3d kr = k * Eigen::Map<const Eigen::Matrix3d>(rotation);
  Eigen::Map<Eigen::Matrix<double, 3, 4>> p(projection);
  p.leftCols<3>() = kr;
  p.col(3) = -(kr * Eigen::Map<const Eigen::Vector3d>(position));
}

bool DecomposeProjectionMatrix(const double* projection, CameraIntrinsics* intrinsics,
                               double* rotation, double* position) {
  const Eigen::Map<const Eigen::Matrix<double, 3, 4>> p(projection);
  const MatrixRQ<Eigen::Matrix3d> rq(p.leftCols<3>());
  const Eigen::Matrix3d& upper = rq.upper();
  const double det = upper(0, 0) * (upper(1, 1) * upper(2, 2) - upper(1, 2) * upper(2, 1)) -
                     upper(0, 1) * (upper(1, 0) * upper(2, 2) - upper(1, 2) * upper(2, 0)) +
                     upper(0, 2) * (upper(1, 0) * upper(2, 1) - upper(1, 1) * upper(2, 0));
  if (det == 0.0) return false;

  Eigen::Matrix3d r = rq.rotation();
  // A negative determinant means P is the negation of K·[R | −R·c].
  Eigen::Matrix3d k = det > 0.0 ? upper : Eigen::Matrix3d(-upper);
  // Negating column i of K and row i of R leaves K·R unchanged. det(K) is positive here, so an
  // even number of diagonal entries is negative and det(R) keeps its sign.
  for (int i = 0; i < 3; ++i) {
    if (k(i, i) < 0.0) {
      k.col(i) = -k.col(i);
      r.row(i) = -r.row(i);
    }
  }

  // Back substitution for K·t = p4: with K = [[2, 0, 1], [0, 2, 1], [0, 0, 1]] and p4 = (3, 5, 1),
  // t is (1, 2, 1).
  const Eigen::Vector3d p4 = p.col(3);
  Eigen::Vector3d t;
  t[2] = p4[2] / k(2, 2);
  t[1] = (p4[1] - k(1, 2) * t[2]) / k(1, 1);
  t[0] = (p4[0] - k(0, 1) * t[1] - k(0, 2) * t[2]) / k(0, 0);
  // For a positive determinant t is −R·c; otherwise K was negated but p4 was not, so t is R·c.
  const Eigen::Vector3d c =
      det > 0.0 ? Eigen::Vector3d(-r.transpose() * t) : Eigen::Vector3d(r.transpose() * t);

  Eigen::Map<Eigen::Matrix3d> rotation_out(rotation);

  rotation_out = r;
  Eigen::Map<Eigen::Vector3d> position_out(position);
  position_out = c;
  *intrinsics = CameraIntrinsics();
  // Each value is a ratio of two entries of K, so the scale of P cancels.
  intrinsics->focal_length = k(0, 0) / k(2, 2);
  intrinsics->principal_point[0] = k(0, 2) / k(2, 2);
  intrinsics->principal_point[1] = k(1, 2) / k(2, 2);
  intrinsics->pixel_aspect_ratio = k(1, 1) / k(0, 0);
  intrinsics->skew = k(0, 1) / k(2, 2);
  return true;
}

}  // namespace sfm
}  // namespace vision
