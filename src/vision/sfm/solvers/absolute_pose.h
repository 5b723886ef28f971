// Minimal solvers for the pose of one camera from observations of known world
// points: three rays or three pixels of a calibrated camera (closed form, up
// to four poses), and four pixels of a camera whose focal length is unknown
// (Gröbner basis with a 10×10 action matrix, up to ten projection matrices).
// The robust absolute-pose estimators run them inside RANSAC.
//
//   double pmatrices[4 * 12];
//   const int n = PoseFromThreeCalibrated(pixels, points, focal, principal_point, pmatrices);
//   for (int i = 0; i < n; ++i) Use(pmatrices + 12 * i);  // K·[R | t], column-major
//
// Pure functions over caller-owned arrays; safe to call from many threads.
#ifndef VISION_SFM_SOLVERS_ABSOLUTE_POSE_H_
#define VISION_SFM_SOLVERS_ABSOLUTE_POSE_H_

#include "Eigen/Core"

namespace vision {
namespace sfm {

// `rays`: three unit camera-frame directions (9 doubles); `world_points`:
// three (X, Y, Z). Writes up to four poses [R | t] (12 doubles each,
// column-major) with [R | t]·(X, Y, Z, 1) along the ray, into `poses` (room
// for 48 doubles). Collinear world points or rays give 0. The solutions form
// an unordered set.
int PoseFromThreeRays(const double* rays, const double* world_points, double* poses);

// `image_points`: three pixels (x, y); `focal_length`: (fx, fy), both
// positive (a fatal check otherwise); `principal_point`: (cx, cy). Writes up
// to four projection matrices K·[R | t] into `pmatrices` (room for 48).
int PoseFromThreeCalibrated(const double* image_points, const double* world_points,
                            const double* focal_length, const double* principal_point,
                            double* pmatrices);

// Four pixels of a camera with known principal point, square pixels and no
// skew but unknown focal length. `focal_length_range` (minimum, maximum) drops
// solutions outside it; null keeps all. Writes up to ten projection matrices
// into `pmatrices` (room for 120). None when two world points or two pixels
// coincide, or when the world points or the pixels lie on one line.
int PoseFromFourAlmostCalibrated(const double* image_points, const double* world_points,
                                 const double* principal_point,
                                 const double* focal_length_range, double* pmatrices);

namespace pose_from_three {

// Unit rays of three pixels through K⁻¹; fatal for a non-positive focal length.
void PointsToRays(const double* image_points, const double* focal_length,
                  const double* principal_point, double* rays);

}  // namespace pose_from_three

namespace pose_from_four {

// Monomials of one degree in x0..x4, ordered ascending by the exponent of
// x4, then x3, x2, x1: 5 of degree 1, 15 of degree 2, 35 of degree 3 and 70
// of degree 4. Returns the position of the monomial with `exponents`.
int MonomialIndex(const int exponents[5]);

// The 8×12 design matrix A with A·vec(P) = 0 for four homogeneous image
// points (3 doubles each) and world points (4 doubles each).
Eigen::Matrix<double, 8, 12> DesignMatrixForPoseFromFour(const double* image_points,
                                                         const double* world_points);

// The solver on homogeneous, principal-point-free data; writes up to ten
// matrices P and returns their number.
int PoseFromFourAlmostCalibrated(const double* image_points, const double* world_points,
                                 double* pmatrices);

}  // namespace pose_from_four

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_SOLVERS_ABSOLUTE_POSE_H_
