// A job's progress as it is shown and passed on: a fraction from 0 to 1.
#ifndef VR_PELTON_EDITOR_FFMPEG_PROGRESS_H_
#define VR_PELTON_EDITOR_FFMPEG_PROGRESS_H_

namespace vr_pelton {

// `progress` brought within 0 to 1, NaN as 0. A decoder measures against the
// file's size when it opened it, and a recording still being written reads
// past that.
inline double ClampProgress(double progress) {
  // NaN fails both tests.
  return progress > 1.0 ? 1.0 : progress >= 0.0 ? progress : 0.0;
}

}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_FFMPEG_PROGRESS_H_
