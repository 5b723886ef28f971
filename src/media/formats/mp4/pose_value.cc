/*
 * Converts angles between double degrees and signed 16.16 fixed point by scaling with 65536, so
 * 90.0 becomes 5898240 and back.
 */
#include "media/formats/mp4/pose_value.h"

#include <cmath>
#include <limits>

namespace media {
namespace mp4 {

double PoseValue::ToDegreesD() const { return static_cast<double>(value_) / 65536.0; }

int32_t PoseValue::DegreesDToEncodedValue(double degrees) {
  // fmod keeps the sign of the angle: 370000 leaves 280 and -370000 leaves -280, while 40000 skips
  // this step and saturates below.
  if (degrees < -65535.0 || degrees > 65535.0) degrees = std::fmod(degrees, 360.0);
  const double encoded = degrees * 65536.0;
  // Converting an out-of-range double is undefined; saturate instead (NaN
  // gives 0).
  if (!(encoded == encoded)) return 0;
  if (encoded >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (encoded <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(encoded);
}

PoseValue PoseValue::FromDegreesD(double degrees) {
  return PoseValue(DegreesDToEncodedValue(degrees));
}

}  // namespace mp4
}  // namespace media
