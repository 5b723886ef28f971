// The part of a full equirectangular panorama that an image covers: the
// panorama's size, the covered part's size and where it starts. Output and
// input cameras, meshes and the version-1 spherical metadata all describe
// their equirectangular coverage with it.
//
//   vr_pelton::PanoCrop crop{7680, 1920, 3840, 1920, -180, -90};
//   crop = vr_pelton::PanoCrop::CenterCrop(crop);  // yaw_start -90
//   if (!crop.IsValid()) return util::InvalidArgumentError(...);
//
// Angles are degrees. Yaw grows to the right, pitch grows downward with the
// row index (the y-down camera frame), so `pitch_start` is the pitch of the
// first row and -90 is the top of the whole panorama. A crop that comes from
// outside (metadata, requests) is checked with IsValid before cameras or
// meshes are built from it; those factories refuse invalid crops too.
#ifndef VR_PELTON_STITCH_PANO_CROP_H_
#define VR_PELTON_STITCH_PANO_CROP_H_

#include <cstdint>
#include <string>

namespace vr_pelton {

struct PanoCrop {
  // Pixels of the whole panorama across 360 degrees.
  double full_width = 0;
  // Pixels of the whole panorama across 180 degrees.
  double full_height = 0;
  // Pixels of the covered part.
  int32_t crop_width = 0;
  int32_t crop_height = 0;
  // Longitude in degrees of the covered part's left edge; -180 is the left
  // edge of the whole panorama.
  double yaw_start = -180;
  // Pitch in degrees of the covered part's first row, growing downward; -90
  // is the first row of the whole panorama.
  double pitch_start = -90;

  // True when the covered part spans the whole panorama along that axis
  // (sizes compared as doubles).
  bool CoversFullWidth() const { return static_cast<double>(crop_width) == full_width; }
  bool CoversFullHeight() const { return static_cast<double>(crop_height) == full_height; }

  // Every field finite, both full sizes and both crop sizes positive. Cameras
  // and meshes of an invalid crop would be NaN or infinite everywhere.
  bool IsValid() const;

  // "full: %lfx%lf crop: %dx%d start: (%lf, %lf)", for error messages.
  std::string ToString() const;

  // The same sizes, with the start angles that centre the covered part in
  // the panorama (-180 and -90 along an axis the part covers entirely).
  static PanoCrop CenterCrop(const PanoCrop& crop);

  // The crop for a panorama of another full size: a changed full size scales
  // the crop size along that axis, rounded to the nearest pixel and then down
  // to a multiple of 4 (what encoders accept); start angles stay. When the
  // scaled size is not a finite int (a NaN, infinite or zero full size), that
  // crop size becomes 0 so that IsValid refuses the result.
  static PanoCrop RescaleByFullSize(const PanoCrop& crop, double full_width, double full_height);
};

}  // namespace vr_pelton

#endif  // VR_PELTON_STITCH_PANO_CROP_H_
