// One angle of a spherical video's projection pose (`prhd` yaw, pitch or
// roll): signed 16.16 fixed-point degrees.
//
//   media::mp4::PoseValue yaw(raw_word);
//   double degrees = yaw.ToDegreesD();
#ifndef MEDIA_FORMATS_MP4_POSE_VALUE_H_
#define MEDIA_FORMATS_MP4_POSE_VALUE_H_

#include <cstdint>

namespace media {
namespace mp4 {

class PoseValue {
 public:
  PoseValue() = default;
  explicit PoseValue(int32_t value) : value_(value) {}

  // Exact for every encoded value.
  double ToDegreesD() const;
  int32_t value() const { return value_; }

  // Angles beyond ±65535 degrees are first reduced modulo 360 (keeping their
  // sign); the result truncates toward zero. Magnitudes of 32768 degrees or
  // more that are not reduced do not fit the encoding.
  static int32_t DegreesDToEncodedValue(double degrees);
  static PoseValue FromDegreesD(double degrees);

 private:
  int32_t value_ = 0;
};

}  // namespace mp4
}  // namespace media

#endif  // MEDIA_FORMATS_MP4_POSE_VALUE_H_
