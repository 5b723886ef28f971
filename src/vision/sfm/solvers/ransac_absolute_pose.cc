/*
 * Estimates a camera pose from world points and their observations by RANSAC. Each problem class
 * packs a minimal sample into flat arrays for a minimal solver, appends the candidates it returns,
 * and scores one datum against one candidate. The entry functions check their pointers, deal with
 * empty input themselves, hand the rest to RansacSolver and copy the resulting matrix to the
 * caller's twelve doubles.
 */
#include "vision/sfm/solvers/ransac_absolute_pose.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Eigen/Geometry"
#include "glog/logging.h"
#include "vision/sfm/solvers/absolute_pose.h"

namespace vision {
namespace sfm {

void AbsolutePoseProblem::Solve(const std::vector<Datum>& sample,
                                std::vector<Model>* models) const {
  // Sized for four points; a three-point sample fills the first 6 and 9 values.
  double image_points[8], world_points[12];
  for (int i = 0; i < sample_size_; ++i) {
    image_points[2 * i] = sample[i].projection.x();
    image_points[2 * i + 1] = sample[i].projection.y();
    for (int k = 0; k < 3; ++k) world_points[3 * i + k] = sample[i].point(k);
  }
  double pmatrices[10 * 12];
  // A known focal length selects the three-point solver, and the focal length range is then
  // ignored.
  const int n =
      focal_length_ != nullptr
          ? PoseFromThreeCalibrated(image_points, world_points, focal_length_, principal_point_,
                                    pmatrices)
          : PoseFromFourAlmostCalibrated(image_points, world_points, principal_point_,
                                         focal_length_range_, pmatrices);
  for (int i = 0; i < n; ++i) models->push_back(Eigen::Map<const Model>(pmatrices + 12 * i));
}

double AbsolutePoseProblem::Evaluate(const Datum& datum, const Model& model) const {
  const Eigen::Vector3d p = model * datum.point.homogeneous();
  // Written as a negated comparison so that a NaN depth is rejected along with zero and negative
  // ones.
  if (!(p.z() > 0.0)) return std::numeric_limits<double>::max();
  return (p.head<2>() / p.z() - datum.projection).squaredNorm();
}

void AbsolutePoseFromRaysProblem::Solve(const std::vector<Datum>& sample,
                                        std::vector<Model>* models) const {
  double rays[9], world_points[9];
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 3; ++k) {
      rays[3 * i + k] = sample[i].ray(k);
      world_points[3 * i + k] = sample[i].point(k);
    }
  }
  double poses[4 * 12];
  const int n = PoseFromThreeRays(rays, world_points, poses);
  for (int i = 0; i < n; ++i) models->push_back(Eigen::Map<const Model>(poses + 12 * i));
}

double AbsolutePoseFromRaysProblem::Evaluate(const Datum& datum, const Model& model) const {
  Eigen::Vector3d p = model * datum.point.homogeneous();
  const double squared = p.squaredNorm();
  // A point at the camera centre has no direction; it stays zero, and the dot product of 0 gives
  // an angle of π/2.
  if (squared > 0.0) p /= std::sqrt(squared);
  // Rounding can push the dot product of two unit vectors just past ±1, where acos returns NaN,
  // hence the clamp.
  return std::acos(std::min(1.0, std::max(-1.0, datum.ray.dot(p))));
}

void RansacAbsolutePose(const RansacOptions& options,
                        const std::vector<PointProjection>& projections,
                        const double* principal_point, const double* focal_length,
                        const double* focal_length_range, double* pmatrix,
                        RansacSummary* summary) {
  CHECK(pmatrix != nullptr);
  CHECK(principal_point != nullptr);
  CHECK(summary != nullptr);
  // This return leaves `pmatrix` untouched.
  if (projections.empty()) {
    LOG(WARNING) << "No correspondence is given";
    summary->Clear();
    return;
  }
  AbsolutePoseProblem problem(principal_point, focal_length, focal_length_range);
  RansacSolver<AbsolutePoseProblem> solver(options, &problem);
  ProjectionMatrix model = ProjectionMatrix::Zero();
  solver.Solve(projections, &model, summary);
  // The braces matter: with parentheses the statement would parse as a declaration of a new
  // variable named pmatrix.
  Eigen::Map<ProjectionMatrix>{pmatrix} = model;
}

void RansacAbsolutePose(const RansacOptions& options,
                        const std::vector<RayToPointCorrespondence>& correspondences,
                        double* pmatrix, RansacSummary* summary) {
  CHECK(pmatrix != nullptr);
  CHECK(summary != nullptr);
  if (correspondences.empty()) {
    LOG(WARNING) << "No correspondence is given";
    summary->Clear();
    return;
  }
  AbsolutePoseFromRaysProblem problem;
  RansacSolver<AbsolutePoseFromRaysProblem> solver(options, &problem);
  ProjectionMatrix model = ProjectionMatrix::Zero();
  solver.Solve(correspondences, &model, summary);
  Eigen::Map<ProjectionMatrix>{pmatrix} = model;
}

}  // namespace sfm
}  // namespace vision
