// A camera as readable text, one "key: value" line per parameter group, as
// the rig calibrator logs its results. Numbers print with the shortest of 15
// or 17 significant digits that reads back to the same double.
//
//   LOG(INFO) << CameraToString(camera, /*with_pose=*/true);
#ifndef VISION_SFM_UTILS_CAMERA_TO_STRING_H_
#define VISION_SFM_UTILS_CAMERA_TO_STRING_H_

#include <string>

#include "vision/sfm/camera.h"

namespace vision {
namespace sfm {

// Lines: projection_type, size_x, size_y, focal_length, principal_point,
// pixel_aspect_ratio, radial_distortion; skew only when non-zero;
// tangential_distortion only when present; position and orientation only
// with `with_pose`.
std::string CameraToString(const Camera& camera, bool with_pose);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_UTILS_CAMERA_TO_STRING_H_
