// Time values of the media parsers: signed 64-bit counts of microseconds.
#ifndef MEDIA_BASE_TIMESTAMP_H_
#define MEDIA_BASE_TIMESTAMP_H_

#include <cstdint>
#include <limits>

namespace media {

using TimeDelta = int64_t;
using DecodeTimestamp = int64_t;

// The decode timestamp that marks "not set".
constexpr DecodeTimestamp kNoDecodeTimestamp = std::numeric_limits<int64_t>::min();

}  // namespace media

#endif  // MEDIA_BASE_TIMESTAMP_H_
