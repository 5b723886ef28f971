#include "vr/pelton/stitch/pano_crop.h"

namespace vr_pelton {

PanoCrop PanoCrop::CenterCrop(const PanoCrop& crop) {
  PanoCrop centred = crop;
  centred.yaw_start = -180;
  centred.pitch_start = -90;
  if (static_cast<double>(crop.crop_width) != crop.full_width) {
    centred.yaw_start = (360 - crop.crop_width / crop.full_width * 360) * 0.5 - 180;
  }
  if (static_cast<double>(crop.crop_height) != crop.full_height) {
    centred.pitch_start = (180 - crop.crop_height / crop.full_height * 180) * 0.5 - 90;
  }
  return centred;
}

}  // namespace vr_pelton
