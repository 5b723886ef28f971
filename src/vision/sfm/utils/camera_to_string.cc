/*
 * Turns a camera into text by first formatting the whole parameter array into strings, then
 * appending the lines in a fixed order. The later blocks pick their strings by the Camera offsets,
 * and skew, tangential distortion and pose each have their own condition.
 */
#include "vision/sfm/utils/camera_to_string.h"

#include "base/stringprintf.h"
#include "glog/logging.h"
#include "strings/numbers.h"

namespace vision {
namespace sfm {

std::string CameraToString(const Camera& camera, bool with_pose) {
  // The type line below knows two names only, so a third type would print as PERSPECTIVE; the
  // CHECK ends the program instead.
  CHECK(camera.GetProjectionType() == ProjectionType::FISHEYE ||
        camera.GetProjectionType() == ProjectionType::PERSPECTIVE);
  // These strings must outlive the calls below, which receive their c_str() pointers.
  std::string p[Camera::kParameterSize];
  for (int i = 0; i < Camera::kParameterSize; ++i) {
    p[i] = strings::RoundTripDtoa(camera.parameters()[i]);
  }
  std::string text;
  StringAppendF(&text, "projection_type: %s\nsize_x: %d\nsize_y: %d\n",
                camera.GetProjectionType() == ProjectionType::FISHEYE ? "FISHEYE" : "PERSPECTIVE",
                camera.ImageSizeX(), camera.ImageSizeY());
  StringAppendF(&text,
                "focal_length: %s\nprincipal_point: [%s, %s]\npixel_aspect_ratio: %s\n"
                "radial_distortion: [%s, %s, %s]\n",
                p[Camera::FOCAL_LENGTH].c_str(), p[Camera::PRINCIPAL_POINT].c_str(),
                p[Camera::PRINCIPAL_POINT + 1].c_str(), p[Camera::PIXEL_ASPECT_RATIO].c_str(),
                p[Camera::RADIAL_DISTORTION].c_str(), p[Camera::RADIAL_DISTORTION + 1].c_str(),
                p[Camera::RADIAL_DISTORTION + 2].c_str());
  // -0.0 compares equal to 0.0 and prints no line; NaN compares unequal and does.
  if (camera.Skew() != 0.0) StringAppendF(&text, "skew: %s\n", p[Camera::SKEW].c_str());
  if (camera.HasTangentialDistortion()) {
    StringAppendF(&text, "tangential_distortion: [%s, %s]\n",
                  p[Camera::TANGENTIAL_DISTORTION].c_str(),
                  p[Camera::TANGENTIAL_DISTORTION + 1].c_str());
  }
  if (with_pose) {
    StringAppendF(&text, "position: [%s, %s, %s]\norientation: [%s, %s, %s]\n",
                  p[Camera::POSITION].c_str(), p[Camera::POSITION + 1].c_str(),
                  p[Camera::POSITION + 2].c_str(), p[Camera::ORIENTATION].c_str(),
                  p[Camera::ORIENTATION + 1].c_str(), p[Camera::ORIENTATION + 2].c_str());
  }
  return text;
}

}  // namespace sfm
}  // namespace vision
