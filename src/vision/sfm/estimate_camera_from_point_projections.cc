/*
 * Estimates a camera from point projections by running RANSAC for a projection matrix, then
 * combining that matrix with the view's metadata. A known focal length sends the observations
 * through a warp to a plain perspective camera first; otherwise the raw observations are used and
 * the focal length is searched for. Both branches meet at the inlier check, and only then is the
 * output camera written.
 */
#include "vision/sfm/estimate_camera_from_point_projections.h"

#include <algorithm>
#include <cmath>

#include "glog/logging.h"
#include "vision/sfm/estimate_camera.h"
#include "vision/sfm/projection/warp_pixel.h"
#include "vision/sfm/solvers/ransac_absolute_pose.h"

namespace vision {
namespace sfm {

bool EstimateCameraFromPointProjections(const RansacOptions& ransac_options,
                                        const double* focal_length_ratio_range,
                                        const std::vector<PointProjection>& projections,
                                        const ViewMetadata& metadata,
                                        std::vector<int>* inlier_indices, Camera* camera) {
  CHECK(inlier_indices != nullptr);
  CHECK(camera != nullptr);
  inlier_indices->clear();

  double principal_point[2];
  PrincipalPointFromMetadata(metadata, principal_point);
  double pmatrix[12];
  RansacSummary summary;
  if (metadata.focal_length.is_known) {
    const double focal = metadata.focal_length.mean[0];
    VLOG(1) << "Using known focal length " << focal;
    // The three-point solver takes a non-positive focal length for a
    // programming error; metadata read from a file must not end the process.
    if (!(focal > 0.0) || !std::isfinite(focal)) {
      LOG(ERROR) << "Known focal length " << focal << " is not a positive number.";
      return false;
    }
    const Camera full = CameraFromViewMetadata(metadata);
    const Camera simple = GetSimplifiedPerspectiveCamera(full);
    std::vector<PointProjection> warped = projections;
    for (PointProjection& p : warped) {
      // The pixel is copied first because the warp writes its result into the same observation.
      // Order and count stay the same, so inlier indices also fit the caller's list.
      const double pixel[2] = {p.projection.x(), p.projection.y()};
      WarpPixelForPointAtInfinity(full, simple, pixel, p.projection.data());
    }
    const double focal_length[2] = {focal, focal};
    RansacAbsolutePose(ransac_options, warped, principal_point, focal_length, nullptr, pmatrix,
                       &summary);
  } else {
    // Only this branch reads the ratio range. For a 1920×1080 image, ratios 0.5 and 10 give 960 to
    // 19200 pixels.
    const double side = std::max(metadata.image_size_x, metadata.image_size_y);
    const double range[2] = {side * focal_length_ratio_range[0],
                             side * focal_length_ratio_range[1]};
    RansacAbsolutePose(ransac_options, projections, principal_point, nullptr, range, pmatrix,
                       &summary);
  }
  if (summary.inlier_indices.empty()) return false;
  inlier_indices->assign(summary.inlier_indices.begin(), summary.inlier_indices.end());
  // If this fails, the inlier list is already filled and the camera already reset, so callers must
  // go by the return value.
  return SetCameraFromMetadataAndProjectionMatrix(metadata, pmatrix, camera);
}

}  // namespace sfm
}  // namespace vision
