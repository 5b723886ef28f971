/*
 * Estimates a calibrated pair's relative pose by running five-point samples through the generic
 * RANSAC loop. Each essential matrix is split into pose candidates, and a depth-sign test picks
 * the plausible ones before the optional filter sees them. The same depth test guards the scoring,
 * so a match behind a camera cannot support a pose. The unfiltered entry point forwards to the
 * filtered one.
 */
#include "vision/sfm/solvers/ransac_relative_pose.h"

#include <limits>
#include <utility>

#include "glog/logging.h"
#include "vision/sfm/solvers/ematrix.h"
#include "vision/sfm/solvers/fmatrix.h"

namespace vision {
namespace sfm {

bool IsTriangulatedPointVisible(const features::FeatureLocationPair& pair,
                                const RelativePose& pose) {
  const Eigen::Vector3d a(pair.location1.x(), pair.location1.y(), 1.0);
  // The transpose turns the second ray into first-camera axes, so a, v and c share one frame. With
  // R = I, c = (1, 0, 0), a = (0, 0, 1) and v = (-0.5, 0, 1), both expressions below are 0.5 over
  // a denominator of 0.25: depth 2 on both rays. Parallel rays give 0 and fail the strict test.
  const Eigen::Vector3d v =
      pose.rotation.transpose() * Eigen::Vector3d(pair.location2.x(), pair.location2.y(), 1.0);
  const Eigen::Vector3d& c = pose.position;
  const double ca = c.dot(a);
  const double cv = c.dot(v);
  const double va = v.dot(a);
  // The signs of the two depths of the midpoint between the ray a from the
  // first centre and the ray v from c; their common denominator is >= 0.
  return v.squaredNorm() * ca - va * cv > 0.0 && va * ca - a.squaredNorm() * cv > 0.0;
}

void RelativePoseProblem::Solve(const std::vector<Datum>& sample,
                                std::vector<Model>* models) const {
  double x1[15], x2[15];
  for (int i = 0; i < 5; ++i) {
    x1[3 * i] = sample[i].location1.x();
    x1[3 * i + 1] = sample[i].location1.y();
    x1[3 * i + 2] = 1.0;
    x2[3 * i] = sample[i].location2.x();
    x2[3 * i + 1] = sample[i].location2.y();
    x2[3 * i + 2] = 1.0;
  }
  double e[10 * 9];
  const int n = EMatrix5Point(x1, x2, e);
  for (int i = 0; i < n; ++i) {
    Eigen::Vector3d t;
    Eigen::Matrix3d rotations[2];
    DecomposeEMatrix(e + 9 * i, t.data(), rotations[0].data(), rotations[1].data());
    for (const Eigen::Matrix3d& r : rotations) {
      for (const double sign : {1.0, -1.0}) {
        RelativePose pose;
        pose.essential_matrix = Eigen::Map<const Eigen::Matrix3d>(e + 9 * i);
        pose.rotation = r;
        pose.translation = sign * t;
        // Depends on the signed translation, and must be set before the loop below, which reads
        // rotation and position.
        pose.position = -r.transpose() * pose.translation;
        int visible = 0;
        for (const Datum& datum : sample) visible += IsTriangulatedPointVisible(datum, pose);
        // One failing pair is tolerated. Testing this first means the filter is called only for
        // candidates that passed.
        if (visible < 4) continue;
        if (filter_ && !filter_(pose.rotation.data(), pose.translation.data())) continue;
        models->push_back(pose);
      }
    }
  }
}

double RelativePoseProblem::Evaluate(const Datum& datum, const Model& model) const {
  // No finite threshold exceeds this value, so the match is an outlier. The Sampson distance alone
  // looks only at the epipolar geometry and would not notice a negative depth.
  if (!IsTriangulatedPointVisible(datum, model)) return std::numeric_limits<double>::max();
  const double x1[2] = {datum.location1.x(), datum.location1.y()};
  const double x2[2] = {datum.location2.x(), datum.location2.y()};
  return FMatrixSquaredSampsonDistance(model.essential_matrix.data(), x1, x2);
}

void RansacRelativePose(const RansacOptions& options,
                        const std::vector<features::FeatureLocationPair>& matches,
                        double* rotation_matrix, double* translation, RansacSummary* summary) {
  // A default-constructed std::function converts to false, which makes Solve skip the filter call.
  RansacRelativePoseWithFilter(options, matches, RelativePoseFilter(), rotation_matrix,
                               translation, summary);
}

void RansacRelativePoseWithFilter(const RansacOptions& options,
                                  const std::vector<features::FeatureLocationPair>& matches,
                                  RelativePoseFilter filter, double* rotation_matrix,
                                  double* translation, RansacSummary* summary) {
  CHECK(rotation_matrix != nullptr);
  CHECK(translation != nullptr);
  CHECK(summary != nullptr);
  if (matches.empty()) {
    LOG(WARNING) << "No feature match is given";
    summary->Clear();
    return;
  }
  RelativePoseProblem problem(std::move(filter));
  RansacSolver<RelativePoseProblem> solver(options, &problem);
  RelativePose pose;
  // Eigen leaves fixed-size matrices uninitialised; these give the copies after Solve a defined
  // starting value.
  pose.rotation.setIdentity();
  pose.translation.setZero();
  solver.Solve(matches, &pose, summary);
  Eigen::Map<Eigen::Matrix3d>{rotation_matrix} = pose.rotation;
  Eigen::Map<Eigen::Vector3d>{translation} = pose.translation;
}

}  // namespace sfm
}  // namespace vision
