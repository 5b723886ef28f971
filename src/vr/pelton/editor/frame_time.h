// The time of a decoded frame in microseconds, as the reprojection's motion
// look-up keys it: pts x 1000000 x the stream's time base, rounded half away
// from zero.
//
//   util::StatusOr<int64_t> us = FrameTimeMicros(frame->pts, info.time_base);
#ifndef VR_PELTON_EDITOR_FRAME_TIME_H_
#define VR_PELTON_EDITOR_FRAME_TIME_H_

#include <cstdint>

#include "util/task/statusor.h"

namespace vr_pelton {
namespace lathe {

// INVALID_ARGUMENT for a frame without a time (ffmpeg's AV_NOPTS_VALUE), a
// time base that is not a positive finite number, or a time whose
// microseconds do not fit in 64 bits: a damaged file must not turn into an
// overflowed, meaningless time.
util::StatusOr<int64_t> FrameTimeMicros(int64_t pts, double time_base);

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_FRAME_TIME_H_
