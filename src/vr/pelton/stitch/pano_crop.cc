/*
 * Validates crops, prints them, centres them and rescales them to another panorama size. The
 * static functions work on a copy and change only the fields concerned. They do not validate: a
 * rescale that has no usable result gives a crop size of 0, which IsValid then refuses, so callers
 * check the result.
 */
#include "vr/pelton/stitch/pano_crop.h"

#include <cmath>
#include <limits>

#include "base/stringprintf.h"

namespace vr_pelton {
namespace {

// crop × new/old, rounded half away from zero, then truncated toward zero to
// a multiple of 4; 0 when that is no finite int.
int32_t RescaleCropSize(int32_t crop, double old_full, double new_full) {
  const double scaled = std::round(crop * new_full / old_full);
  // Negating <= makes NaN, for which the comparison is false, return 0 as well; casting it to
  // int32_t would be undefined.
  if (!(std::abs(scaled) <= static_cast<double>(std::numeric_limits<int32_t>::max()))) return 0;
  const int32_t rounded = static_cast<int32_t>(scaled);
  return rounded / 4 * 4;
}

}  // namespace

bool PanoCrop::IsValid() const {
  return std::isfinite(full_width) && std::isfinite(full_height) && std::isfinite(yaw_start) &&
         std::isfinite(pitch_start) && full_width > 0 && full_height > 0 && crop_width > 0 &&
         crop_height > 0;
}

std::string PanoCrop::ToString() const {
  return StringPrintf("full: %lfx%lf crop: %dx%d start: (%lf, %lf)", full_width, full_height,
                      crop_width, crop_height, yaw_start, pitch_start);
}

PanoCrop PanoCrop::CenterCrop(const PanoCrop& crop) {
  PanoCrop centred = crop;
  centred.yaw_start = -180;
  centred.pitch_start = -90;
  if (!crop.CoversFullWidth()) {
    // 3840 of 7680 pixels span 180 degrees, which leaves 180 to share: 180 / 2 - 180 = -90.
    centred.yaw_start = (360 - 360 * crop.crop_width / crop.full_width) / 2 - 180;
  }
  if (!crop.CoversFullHeight()) {
    centred.pitch_start = (180 - 180 * crop.crop_height / crop.full_height) / 2 - 90;
  }
  return centred;
}

PanoCrop PanoCrop::RescaleByFullSize(const PanoCrop& crop, double full_width, double full_height) {
  PanoCrop rescaled = crop;
  // NaN differs from every number, so a NaN full size also reaches RescaleCropSize and gives 0.
  if (full_width != crop.full_width) {
    rescaled.full_width = full_width;
    rescaled.crop_width = RescaleCropSize(crop.crop_width, crop.full_width, full_width);
  }
  if (full_height != crop.full_height) {
    rescaled.full_height = full_height;
    rescaled.crop_height = RescaleCropSize(crop.crop_height, crop.full_height, full_height);
  }
  return rescaled;
}

}  // namespace vr_pelton
