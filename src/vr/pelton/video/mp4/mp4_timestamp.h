// A time in a track's own timescale (units per second), converted to
// microseconds with halves rounded away from zero.
//
//   MP4Timestamp(1, 3).ToMicroseconds();        // 333333
//   MP4Timestamp(2002, 30000).ToTimestamp();    // Timestamp(66733)
#ifndef VR_PELTON_VIDEO_MP4_MP4_TIMESTAMP_H_
#define VR_PELTON_VIDEO_MP4_MP4_TIMESTAMP_H_

#include <cstdint>

#include "vr/pelton/video/mp4/time.h"

namespace vr_pelton {

class MP4Timestamp {
 public:
  MP4Timestamp(int64_t count, uint32_t timescale) : count_(count), timescale_(timescale) {}

  bool operator==(const MP4Timestamp& other) const {
    return count_ == other.count_ && timescale_ == other.timescale_;
  }
  // Both operands must share the timescale (checked). Sums saturate rather
  // than wrap, so table values from a file cannot overflow.
  MP4Timestamp operator+(const MP4Timestamp& other) const;
  MP4Timestamp operator-(const MP4Timestamp& other) const;

  int64_t count() const { return count_; }
  uint32_t timescale() const { return timescale_; }

  // 0 for a zero timescale; counts beyond +-9223372036854 units are clamped
  // so that the product with one million fits.
  int64_t ToMicroseconds() const;
  Duration ToDuration() const { return Duration(ToMicroseconds()); }
  Timestamp ToTimestamp() const { return Timestamp(ToMicroseconds()); }

 private:
  int64_t count_;
  uint32_t timescale_;
};

}  // namespace vr_pelton

#endif  // VR_PELTON_VIDEO_MP4_MP4_TIMESTAMP_H_
