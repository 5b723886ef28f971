/*
 * Works on an angular window stored as four edge angles in degrees, and converts it to and from
 * pano crops or into a perspective camera. Extents come from the difference of opposite edges and
 * the viewing direction from their midpoint. CreateCamera joins both: focal lengths from the
 * extents, orientation from GetOrientationAsRotationMatrix. Apart from its finiteness check, the
 * conversions take the edges as they are, so range and order must be established with IsValid
 * beforehand.
 */
#include "vr/pelton/stitch/field_of_view.h"

#include <algorithm>
#include <cmath>

#include "base/stringprintf.h"

namespace vr_pelton {
namespace {

constexpr double kDegreesToRadians = M_PI / 180.0;
constexpr double kRadiansToDegrees = 180.0 / M_PI;

}  // namespace

FieldOfView::FieldOfView(double horizontal_degrees, double vertical_degrees)
    : top(vertical_degrees / 2),
      bottom(-vertical_degrees / 2),
      left(-horizontal_degrees / 2),
      right(horizontal_degrees / 2) {}

void FieldOfView::Center() {
  const double h = (right - left) / 2;
  const double v = (top - bottom) / 2;
  right = h;
  left = -h;
  top = v;
  bottom = -v;
}

void FieldOfView::ApplyMaximumForPerspective(double max_horizontal_degrees, double aspect_ratio) {
  const double m = max_horizontal_degrees * kDegreesToRadians;
  const double r = aspect_ratio;
  // Half-angles on a flat image relate through their tangents, not linearly: 120 degrees at 16:9
  // gives atan(1.732 / 1.778), about 44.3 degrees, so 88.5 vertically.
  const double half_vertical_of_max = std::atan(std::tan(m / 2) / r);
  const double h = (right - left) * kDegreesToRadians;
  const double v = (top - bottom) * kDegreesToRadians;
  double new_h;
  double new_v;
  // The ratio of tangents is the window's own aspect on a flat image. For 90 × 30 degrees and r =
  // 1 it is 1 / 0.268 = 3.7, so the height stays 30 and the width shrinks to 30. Both extents must
  // be below 180 degrees for the tangents to stay positive.
  if (std::tan(h / 2) / std::tan(v / 2) >= r) {
    new_v = std::min(v, 2 * half_vertical_of_max);
    new_h = 2 * std::atan(std::tan(new_v / 2) * r);
  } else {
    new_h = std::min(h, m);
    new_v = 2 * std::atan(std::tan(new_h / 2) / r);
  }
  const double dv = (v - new_v) / 2 * kRadiansToDegrees;
  const double dh = (h - new_h) / 2 * kRadiansToDegrees;
  top -= dv;
  bottom += dv;
  left += dh;
  right -= dh;
}

void FieldOfView::GetOrientationAsRotationMatrix(double* out) const {
  const double yaw = (left + right) / 2 * kDegreesToRadians;
  const double pitch = (top + bottom) / 2 * kDegreesToRadians;
  const double cy = std::cos(yaw), sy = std::sin(yaw);
  const double cp = std::cos(pitch), sp = std::sin(pitch);
  // Ry(yaw) · Rx(pitch), row by row.
  const double p[9] = {cy, sy * sp, sy * cp,  //
                       0,  cp,      -sp,      //
                       -sy, cy * sp, cy * cp};
  std::copy(p, p + 9, out);
}

util::StatusOr<vision::sfm::Camera> FieldOfView::CreateCamera(int width, int height) const {
  if (!std::isfinite(top) || !std::isfinite(bottom) || !std::isfinite(left) ||
      !std::isfinite(right)) {
    return util::InvalidArgumentError("Field of view is not finite: " + ToString());
  }
  vision::sfm::Camera camera(vision::sfm::ProjectionType::PERSPECTIVE);
  // Half the width spans half the extent: 1000 pixels over 60 degrees give 500 / tan(30°) = 866.
  const double fx = width / (2 * std::tan((right - left) * kDegreesToRadians / 2));
  const double fy = height / (2 * std::tan((top - bottom) * kDegreesToRadians / 2));
  // K·[I | 0], column-major.
  const double projection[12] = {fx, 0, 0, 0, fy, 0, width / 2.0, height / 2.0, 1, 0, 0, 0};
  if (!camera.InitFromProjectionMatrix(width, height, projection)) {
    return util::InternalError("Couldn't initialize output projection camera.");
  }
  double rotation[9];
  GetOrientationAsRotationMatrix(rotation);
  camera.SetOrientationFromRotationMatrix(rotation);
  return camera;
}

std::string FieldOfView::ToString() const {
  return StringPrintf("top: %lf bottom: %lf left: %lf right: %lf", top, bottom, left, right);
}

bool FieldOfView::IsValid() const {
  // Stated as conditions that must hold, because a NaN fails each comparison; testing for
  // out-of-range values instead would let NaN through.
  return top >= -90 && top <= 90 && bottom >= -90 && bottom <= 90 && left >= -180 &&
         left <= 180 && right >= -180 && right <= 180 && bottom < top && left < right;
}

PanoCrop FieldOfView::ToPanoCrop(int width, int height) const {
  PanoCrop crop;
  crop.full_width = width * 360.0 / (right - left);
  crop.full_height = height * 180.0 / (top - bottom);
  crop.crop_width = width;
  crop.crop_height = height;
  crop.yaw_start = left;
  // The crop's pitch grows downward: its first row is the window's top.
  crop.pitch_start = -top;
  return crop;
}

FieldOfView FieldOfView::FromPanoCrop(const PanoCrop& crop) {
  FieldOfView fov;
  // A fully covered axis keeps the default edges, and the crop's start angle on that axis is
  // ignored.
  if (!crop.CoversFullWidth()) {
    fov.left = crop.yaw_start;
    fov.right = crop.crop_width * 360.0 / crop.full_width + crop.yaw_start;
  }
  if (!crop.CoversFullHeight()) {
    fov.top = -crop.pitch_start;
    // With 600 of 2000 rows starting at pitch -75, the crop spans 54 degrees, so top is 75 and
    // bottom 21.
    fov.bottom = -(crop.crop_height * 180.0 / crop.full_height + crop.pitch_start);
  }
  return fov;
}

FieldOfView FieldOfView::FromProjectionBounds(double top, double bottom, double left,
                                              double right) {
  return FieldOfView(90 - 180 * top, 180 * bottom - 90, 360 * left - 180, 180 - 360 * right);
}

}  // namespace vr_pelton
