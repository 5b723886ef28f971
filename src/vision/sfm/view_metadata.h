// What is known about a view's camera before it is estimated: the image size,
// a prior per camera parameter group, a group id and the projection type.
// A fresh record knows nothing about pose, focal length, skew, aspect ratio,
// principal point, k1 and k2, and states that k3, p1 and p2 are exactly 0.
//
//   ViewMetadata metadata;
//   metadata.image_size_x = 1920;
//   metadata.focal_length.is_known = true;
//   metadata.focal_length.mean[0] = 1000;    // variance 0: held constant
//
// Nothing validates a record: negative variances or inconsistent priors pass
// through unchanged.
#ifndef VISION_SFM_VIEW_METADATA_H_
#define VISION_SFM_VIEW_METADATA_H_

#include <string>

#include "vision/sfm/camera_projection_impl.h"
#include "vision/sfm/parameter.h"

namespace vision {
namespace sfm {

// Marks a missing image width (and height).
constexpr int kInvalidImageSizeX = -1;

struct ViewMetadata {
  int image_size_x = kInvalidImageSizeX;
  int image_size_y = kInvalidImageSizeX;
  Parameter<3> position;     // camera centre, world coordinates
  Parameter<3> orientation;  // angle-axis, world to camera
  Parameter<1> focal_length;
  Parameter<1> skew;
  Parameter<1> pixel_aspect_ratio;
  Parameter<2> principal_point;
  Parameter<1> radial_distortion_1;
  Parameter<1> radial_distortion_2;
  Parameter<1> radial_distortion_3{true};
  Parameter<1> tangential_distortion_1{true};
  Parameter<1> tangential_distortion_2{true};
  // Views of one group share intrinsics; empty means no group.
  std::string group_id;
  ProjectionType projection_type = ProjectionType::PERSPECTIVE;
};

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_VIEW_METADATA_H_
