// The two cameras of an image pair from its feature matches: a robust
// relative pose when both focal lengths are known, otherwise a robust
// fundamental matrix whose focal lengths are searched within given ranges.
// Whatever each view's metadata already knows is kept in its camera.
//
//   std::vector<int> inliers;
//   Camera c1(ProjectionType::PERSPECTIVE), c2(ProjectionType::PERSPECTIVE);
//   const double ratios[2] = {0.5, 10.0};
//   if (EstimateCameraPairFromFeatureMatches(ransac, ratios, matches, m1, m2, &inliers, &c1, &c2))
//
// Reentrant; the random generator of the RANSAC options belongs to the caller.
#ifndef VISION_SFM_ESTIMATION_COMPUTE_TWOVIEW_PROJECTION_MATRICES_H_
#define VISION_SFM_ESTIMATION_COMPUTE_TWOVIEW_PROJECTION_MATRICES_H_

#include <vector>

#include "vision/sfm/camera.h"
#include "vision/sfm/ransac_solver.h"
#include "vision/sfm/view_metadata.h"

namespace vision {
namespace sfm {

struct ComputeTwoViewProjectionMatricesOptions {
  // error_threshold in squared pixels.
  RansacOptions ransac_options;
  double principal_point1[2] = {0, 0};
  double principal_point2[2] = {0, 0};
  // Equal bounds mean a known focal length (pixels).
  double min_focal_length1 = 0, max_focal_length1 = 0;
  double min_focal_length2 = 0, max_focal_length2 = 0;
};

// P1 and P2 (12 doubles each, column-major 3×4) of the pair; the inlier
// indices when `inliers` is set (also when a step after the robust fit
// fails on the fundamental-matrix road).
bool ComputeTwoViewProjectionMatrices(const ComputeTwoViewProjectionMatricesOptions& options,
                                      const std::vector<features::FeatureLocationPair>& matches,
                                      double* pmatrix1, double* pmatrix2,
                                      std::vector<int>* inliers);

// `focal_length_ratio_range` scales the larger image side into the focal
// range tried for a view without a known focal length. Null outputs are
// programming errors.
bool EstimateCameraPairFromFeatureMatches(const RansacOptions& ransac_options,
                                          const double* focal_length_ratio_range,
                                          const std::vector<features::FeatureLocationPair>& matches,
                                          const ViewMetadata& metadata1,
                                          const ViewMetadata& metadata2,
                                          std::vector<int>* inlier_indices, Camera* camera1,
                                          Camera* camera2);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_ESTIMATION_COMPUTE_TWOVIEW_PROJECTION_MATRICES_H_
