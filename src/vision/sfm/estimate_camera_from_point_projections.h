// One camera from 2D-3D correspondences, honouring what the view's metadata
// knows: a known focal length is used as it is (the observations are first
// moved to an undistorted pinhole camera), otherwise the focal length is
// searched within a range set by the image size. The view estimation of the
// incremental reconstruction runs this for every new view.
//
//   std::vector<int> inliers;
//   Camera camera(metadata.projection_type);
//   const double ratios[2] = {0.5, 10.0};
//   if (EstimateCameraFromPointProjections(ransac, ratios, projections, metadata, &inliers,
//                                          &camera)) ...
#ifndef VISION_SFM_ESTIMATE_CAMERA_FROM_POINT_PROJECTIONS_H_
#define VISION_SFM_ESTIMATE_CAMERA_FROM_POINT_PROJECTIONS_H_

#include <vector>

#include "vision/sfm/camera.h"
#include "vision/sfm/ransac_solver.h"
#include "vision/sfm/view_metadata.h"

namespace vision {
namespace sfm {

// `ransac_options.error_threshold` is in squared pixels; without a known
// focal length it is searched in [s·ratio[0], s·ratio[1]], s the larger image
// side. Returns false with the camera untouched when no pose has inliers (or
// the known focal length is not a positive number), or false after an ERROR
// line when the camera cannot be set from the estimate. Null outputs are
// programming errors.
bool EstimateCameraFromPointProjections(const RansacOptions& ransac_options,
                                        const double* focal_length_ratio_range,
                                        const std::vector<PointProjection>& projections,
                                        const ViewMetadata& metadata,
                                        std::vector<int>* inlier_indices, Camera* camera);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_ESTIMATE_CAMERA_FROM_POINT_PROJECTIONS_H_
