// The part of a full equirectangular panorama that an image covers: the
// panorama's size, the covered part's size and where it starts.
//
//   vr_pelton::PanoCrop crop{7680, 1920, 3840, 1920, -180, -90};
//   crop = vr_pelton::PanoCrop::CenterCrop(crop);  // yaw_start -90
#ifndef VR_PELTON_STITCH_PANO_CROP_H_
#define VR_PELTON_STITCH_PANO_CROP_H_

#include <cstdint>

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
  // Pitch in degrees of the covered part's first row; -90 is the first row
  // of the whole panorama.
  double pitch_start = -90;

  // The same sizes, with the start angles that centre the covered part in
  // the panorama (-180 and -90 along an axis the part covers entirely).
  static PanoCrop CenterCrop(const PanoCrop& crop);
};

}  // namespace vr_pelton

#endif  // VR_PELTON_STITCH_PANO_CROP_H_
