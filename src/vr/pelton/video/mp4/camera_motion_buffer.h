// One camera-motion (`camm`) sample of a video's timed metadata track,
// decoded, with its decode and presentation times.
//
// A sample is 16 bytes: a little-endian 32-bit type, then three little-endian
// single-precision values. Type 0 is an angle-axis rotation (the vector's
// direction is the axis, its length the angle); types 2, 3 and 4 decode the
// same way; type 1 and types above 4 are refused.
//
//   std::unique_ptr<CameraMotionBuffer> b = CameraMotionBuffer::CreateBuffer(bytes, dts, pts);
//   if (!b->end_of_stream() && b->sample().type == 0) Use(b->sample().values);
#ifndef VR_PELTON_VIDEO_MP4_CAMERA_MOTION_BUFFER_H_
#define VR_PELTON_VIDEO_MP4_CAMERA_MOTION_BUFFER_H_

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "vr/pelton/video/mp4/time.h"

namespace vr_pelton {

struct CammSample {
  uint32_t type = 0;
  std::array<double, 3> values{};
};

// False (after a rate-limited ERROR line) for a refused type; `data` must
// hold 16 bytes.
bool ParseSample(const std::vector<uint8_t>& data, CammSample* sample);

class CameraMotionBuffer {
 public:
  CameraMotionBuffer(Timestamp decode, Timestamp presentation, const CammSample& sample);

  static std::unique_ptr<CameraMotionBuffer> CreateEndOfStream();
  // An end-of-stream buffer when the bytes are not one valid sample.
  static std::unique_ptr<CameraMotionBuffer> CreateBuffer(const std::vector<uint8_t>& data,
                                                          const Timestamp& decode,
                                                          const Timestamp& presentation);

  Timestamp decode_timestamp() const { return decode_; }
  Timestamp presentation_timestamp() const { return presentation_; }
  bool end_of_stream() const { return end_of_stream_; }
  const CammSample& sample() const { return sample_; }

 private:
  CameraMotionBuffer() : end_of_stream_(true) {}

  Timestamp decode_;
  Timestamp presentation_;
  bool end_of_stream_ = false;
  CammSample sample_;
};

}  // namespace vr_pelton

#endif  // VR_PELTON_VIDEO_MP4_CAMERA_MOTION_BUFFER_H_
