// Robust pose of one camera from known world points and their observations:
// RANSAC over the minimal absolute-pose solvers. From pixels it gives a full
// projection matrix (three-point solver when the focal length is known,
// four-point solver over a focal-length range otherwise); from rays in
// camera coordinates it gives the pose [R | t].
//
//   RansacOptions options;               // error_threshold in squared pixels
//   double pmatrix[12];                  // column-major 3×4
//   RansacSummary summary;
//   RansacAbsolutePose(options, projections, principal_point, focal, nullptr, pmatrix, &summary);
//   if (!summary.inlier_indices.empty()) Use(pmatrix);
//
// The pose is the best model of a minimal sample; it is not refined on the
// inliers. One call per thread.
#ifndef VISION_SFM_SOLVERS_RANSAC_ABSOLUTE_POSE_H_
#define VISION_SFM_SOLVERS_RANSAC_ABSOLUTE_POSE_H_

#include <vector>

#include "Eigen/Core"
#include "vision/sfm/ransac_solver.h"

namespace vision {
namespace sfm {

using ProjectionMatrix = Eigen::Matrix<double, 3, 4>;

// Pixels to projection matrices. The addresses are borrowed for the call.
class AbsolutePoseProblem {
 public:
  using Datum = PointProjection;
  using Model = ProjectionMatrix;

  // `focal_length` (fx, fy) null: four-point samples with the focal length
  // searched within `focal_length_range` (null: any focal length).
  AbsolutePoseProblem(const double* principal_point, const double* focal_length,
                      const double* focal_length_range)
      : sample_size_(focal_length != nullptr ? 3 : 4),
        principal_point_(principal_point),
        focal_length_(focal_length),
        focal_length_range_(focal_length_range) {}

  int SampleSize() const { return sample_size_; }
  void Solve(const std::vector<Datum>& sample, std::vector<Model>* models) const;
  // Squared reprojection error in pixels; the largest double for a point on
  // or behind the camera.
  double Evaluate(const Datum& datum, const Model& model) const;

 private:
  int sample_size_;
  const double* principal_point_;
  const double* focal_length_;
  const double* focal_length_range_;
};

// Rays to poses [R | t].
class AbsolutePoseFromRaysProblem {
 public:
  using Datum = RayToPointCorrespondence;
  using Model = ProjectionMatrix;

  int SampleSize() const { return 3; }
  void Solve(const std::vector<Datum>& sample, std::vector<Model>* models) const;
  // The angle in radians between the ray and the direction to the point;
  // compared with the threshold as it is, not squared.
  double Evaluate(const Datum& datum, const Model& model) const;
};

// Success is a non-empty summary.inlier_indices; `pmatrix` (12 doubles) is
// meaningful only then. Null outputs or principal point are fatal.
void RansacAbsolutePose(const RansacOptions& options,
                        const std::vector<PointProjection>& projections,
                        const double* principal_point, const double* focal_length,
                        const double* focal_length_range, double* pmatrix,
                        RansacSummary* summary);

void RansacAbsolutePose(const RansacOptions& options,
                        const std::vector<RayToPointCorrespondence>& correspondences,
                        double* pmatrix, RansacSummary* summary);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_SOLVERS_RANSAC_ABSOLUTE_POSE_H_
