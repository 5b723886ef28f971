// Robust relative pose of a calibrated pair from matches in normalised image
// coordinates: five-point essential matrices, each split into its four
// (R, ±t) candidates, kept when the sample's points triangulate in front of
// both cameras. The camera-pair estimation runs it when both focal lengths
// are known.
//
//   RansacOptions options;                  // error_threshold in squared normalised units
//   double r[9], t[3];                      // X2 = R·X1 + t, |t| = 1
//   RansacSummary summary;
//   RansacRelativePose(options, matches, r, t, &summary);
#ifndef VISION_SFM_SOLVERS_RANSAC_RELATIVE_POSE_H_
#define VISION_SFM_SOLVERS_RANSAC_RELATIVE_POSE_H_

#include <functional>
#include <vector>

#include "Eigen/Core"
#include "vision/sfm/ransac_solver.h"

namespace vision {
namespace sfm {

// One pose candidate: E, R, the second camera's centre in first-camera
// coordinates (−Rᵀ·t) and t.
struct RelativePose {
  Eigen::Matrix3d essential_matrix;
  Eigen::Matrix3d rotation;
  Eigen::Vector3d position;
  Eigen::Vector3d translation;
};

// Called with a candidate's rotation (9 doubles, column-major) and
// translation (3 doubles); true keeps the candidate.
using RelativePoseFilter = std::function<bool(const double* rotation, const double* translation)>;

// Whether the midpoint triangulation of the pair puts the point at positive
// depth along both rays. NaN coordinates are never visible.
bool IsTriangulatedPointVisible(const features::FeatureLocationPair& pair,
                                const RelativePose& pose);

class RelativePoseProblem {
 public:
  using Datum = features::FeatureLocationPair;
  using Model = RelativePose;

  explicit RelativePoseProblem(RelativePoseFilter filter) : filter_(std::move(filter)) {}

  int SampleSize() const { return 5; }
  // Appends every candidate for which at least 4 of the 5 pairs are visible
  // and the filter (if any) agrees.
  void Solve(const std::vector<Datum>& sample, std::vector<Model>* models) const;
  // Squared Sampson distance, or the largest double for a pair that does
  // not triangulate in front of both cameras.
  double Evaluate(const Datum& datum, const Model& model) const;

 private:
  const RelativePoseFilter filter_;
};

// Writes R and t (meaningless when the inlier list is empty) and the summary.
void RansacRelativePose(const RansacOptions& options,
                        const std::vector<features::FeatureLocationPair>& matches,
                        double* rotation_matrix, double* translation, RansacSummary* summary);

// As above, keeping only candidates that `filter` accepts (empty: all).
void RansacRelativePoseWithFilter(const RansacOptions& options,
                                  const std::vector<features::FeatureLocationPair>& matches,
                                  RelativePoseFilter filter, double* rotation_matrix,
                                  double* translation, RansacSummary* summary);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_SOLVERS_RANSAC_RELATIVE_POSE_H_
