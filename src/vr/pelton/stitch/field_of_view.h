// An angular window in degrees (top, bottom, left, right) looked at from the
// centre of the sphere: the field of view of an equirectangular input or of a
// perspective output. Converts to and from pano crops and builds the
// perspective camera that sees exactly the window.
//
//   vr_pelton::FieldOfView fov(180, 180);            // front hemisphere
//   if (!fov.IsValid()) return util::InvalidArgumentError(fov.ToString());
//   vr_pelton::PanoCrop crop = fov.ToPanoCrop(1920, 1920);
//
// `top` and `bottom` are elevations: positive is up (90 straight up), unlike
// the pitch of a PanoCrop, which grows downward. ToPanoCrop and FromPanoCrop
// convert between the two, so the first row of the crop is at elevation
// `top` for any window, centred or not. `left` and `right` are longitudes,
// positive to the right. Windows from outside (metadata, requests) are checked
// with IsValid first; a NaN field makes IsValid false and CreateCamera fail.
#ifndef VR_PELTON_STITCH_FIELD_OF_VIEW_H_
#define VR_PELTON_STITCH_FIELD_OF_VIEW_H_

#include <string>

#include "util/task/statusor.h"
#include "vision/sfm/camera.h"
#include "vr/pelton/stitch/pano_crop.h"

namespace vr_pelton {

struct FieldOfView {
  double top = 90;
  double bottom = -90;
  double left = -180;
  double right = 180;

  // The whole sphere.
  FieldOfView() = default;
  FieldOfView(double top, double bottom, double left, double right)
      : top(top), bottom(bottom), left(left), right(right) {}
  // A window of the given extents centred on the forward direction.
  FieldOfView(double horizontal_degrees, double vertical_degrees);

  // Moves the window onto the forward direction, keeping its extents.
  void Center();

  // Fits the window to a perspective image of `aspect_ratio` (width/height)
  // whose horizontal extent may not exceed `max_horizontal_degrees`: the axis
  // that is too wide for the aspect ratio shrinks symmetrically.
  void ApplyMaximumForPerspective(double max_horizontal_degrees, double aspect_ratio);

  // The rotation P = Ry(yaw)·Rx(pitch) towards the window's centre, nine
  // doubles row by row. Read column-major, as Camera::SetOrientationFrom-
  // RotationMatrix does, it is the world-to-camera rotation of a camera
  // looking at the centre (positive yaw looks right, positive pitch up).
  void GetOrientationAsRotationMatrix(double* out) const;

  // A perspective camera of width × height pixels whose image spans the
  // window. INVALID_ARGUMENT when a field is not finite; INTERNAL "Couldn't
  // initialize output projection camera." when the sizes or extents give no
  // camera (non-positive size, zero extent).
  util::StatusOr<vision::sfm::Camera> CreateCamera(int width, int height) const;

  // "top: %lf bottom: %lf left: %lf right: %lf".
  std::string ToString() const;

  // Every bound within [-90, 90] (top, bottom) or [-180, 180] (left, right),
  // bottom < top and left < right. False when a field is NaN.
  bool IsValid() const;

  // The crop of a width × height image that spans the window.
  PanoCrop ToPanoCrop(int width, int height) const;
  // The window that a crop covers (the whole sphere along an axis the crop
  // covers entirely). The inverse of ToPanoCrop for windows narrower than
  // 360 × 180 degrees.
  static FieldOfView FromPanoCrop(const PanoCrop& crop);

  // The window of an equirectangular frame of which the given fractions are
  // cropped away at each edge (the projection bounds of spherical metadata).
  static FieldOfView FromProjectionBounds(double top, double bottom, double left, double right);
};

}  // namespace vr_pelton

#endif  // VR_PELTON_STITCH_FIELD_OF_VIEW_H_
