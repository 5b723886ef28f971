/*
 * Adds and subtracts unit counts with saturation, and converts them to microseconds on an unsigned
 * magnitude so that both signs round alike.
 */
#include "vr/pelton/video/mp4/mp4_timestamp.h"

#include <algorithm>
#include <limits>

#include "glog/logging.h"

namespace vr_pelton {
namespace {

// 9223372036854 * 1000000 is 9223372036854000000, just under the int64 maximum.
constexpr int64_t kMaxUnits = 9223372036854LL;

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    // Addition overflows only when both operands have the same sign, so b alone tells which end
    // was passed.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

}  // namespace

MP4Timestamp MP4Timestamp::operator+(const MP4Timestamp& other) const {
  CHECK(timescale_ == other.timescale_);
  return MP4Timestamp(SaturatingAdd(count_, other.count_), timescale_);
}

MP4Timestamp MP4Timestamp::operator-(const MP4Timestamp& other) const {
  CHECK(timescale_ == other.timescale_);
  // The int64 minimum cannot be negated, so its negation is added in two steps, as the maximum
  // plus 1.
  if (other.count_ == std::numeric_limits<int64_t>::min()) {
    return MP4Timestamp(SaturatingAdd(SaturatingAdd(count_, std::numeric_limits<int64_t>::max()), 1),
                        timescale_);
  }
  return MP4Timestamp(SaturatingAdd(count_, -other.count_), timescale_);
}

int64_t MP4Timestamp::ToMicroseconds() const {
  const int64_t clamped = std::max(-kMaxUnits, std::min(kMaxUnits, count_));
  if (timescale_ == 0) return 0;
  const uint64_t magnitude = static_cast<uint64_t>(clamped < 0 ? -clamped : clamped);
  uint64_t q = magnitude * 1000000ULL / timescale_;
  const uint64_t r = magnitude * 1000000ULL % timescale_;
  // One unit at timescale 2000000 leaves r = 1000000, exactly half, and rounds up to 1.
  if (2 * r >= timescale_) ++q;
  return clamped < 0 ? -static_cast<int64_t>(q) : static_cast<int64_t>(q);
}

}  // namespace vr_pelton
