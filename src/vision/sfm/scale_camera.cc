/*
 * Carries a camera's pixel measures over to another image size through one ratio per axis.
 */
#include "vision/sfm/scale_camera.h"

namespace vision {
namespace sfm {

Camera ScaleCameraIntrinsicsToImageSize(const Camera& camera, int size_x, int size_y) {
  Camera scaled = camera;
  if (size_x == camera.ImageSizeX() && size_y == camera.ImageSizeY()) return scaled;
  const double sx = static_cast<double>(size_x) / camera.ImageSizeX();
  const double sy = static_cast<double>(size_y) / camera.ImageSizeY();
  scaled.SetImageSize(size_x, size_y);
  scaled.SetPrincipalPoint(camera.PrincipalPointX() * sx, camera.PrincipalPointY() * sy);
  scaled.SetFocalLength(camera.FocalLength() * sx);
  // The focal length carries sx alone, so the ratio takes sy/sx: 1920x1080 to 960x1080 gives sx
  // 0.5 and sy 1, which doubles it.
  scaled.SetPixelAspectRatio(camera.PixelAspectRatio() * (sy / sx));
  scaled.SetSkew(camera.Skew() * sx);
  return scaled;
}

}  // namespace sfm
}  // namespace vision
