// Rescales a camera to another image size of the same lens, e.g. a
// calibration made on full frames applied to a downscaled video.
//
//   Camera half = ScaleCameraIntrinsicsToImageSize(camera, 960, 540);
#ifndef VISION_SFM_SCALE_CAMERA_H_
#define VISION_SFM_SCALE_CAMERA_H_

#include "vision/sfm/camera.h"

namespace vision {
namespace sfm {

// A copy with the new size and its principal point, focal length, skew and
// aspect ratio scaled by size_x/ImageSizeX() and size_y/ImageSizeY(). Pose,
// distortion (on normalised coordinates) and type stay. The sizes are not
// checked: a camera of size 0 gives infinite factors.
Camera ScaleCameraIntrinsicsToImageSize(const Camera& camera, int size_x, int size_y);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_SCALE_CAMERA_H_
