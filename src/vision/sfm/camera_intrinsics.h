// The intrinsics of a camera without its tangential distortion: what a
// projection matrix determines (plus radial terms), exchanged by the
// projection-matrix utilities.
#ifndef VISION_SFM_CAMERA_INTRINSICS_H_
#define VISION_SFM_CAMERA_INTRINSICS_H_

namespace vision {
namespace sfm {

struct CameraIntrinsics {
  double focal_length = 1.0;                // pixels
  double principal_point[2] = {0, 0};       // pixels
  double pixel_aspect_ratio = 1.0;          // vertical focal length / focal_length
  double skew = 0.0;                        // pixels
  double radial_distortion[3] = {0, 0, 0};  // k1, k2, k3 on normalised coordinates
};

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_CAMERA_INTRINSICS_H_
