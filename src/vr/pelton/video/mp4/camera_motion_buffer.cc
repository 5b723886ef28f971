/*
 * Decodes 16-byte motion samples into timed buffers and answers input it cannot accept with an
 * end-of-stream buffer, so a reader that stops at end of stream also stops at the first bad
 * sample.
 */
#include "vr/pelton/video/mp4/camera_motion_buffer.h"

#include <cstring>

#include "glog/logging.h"

namespace vr_pelton {
namespace {

constexpr size_t kSampleSize = 16;

uint32_t ReadLE32(const uint8_t* p) {
  // Assembled byte by byte, so the result depends on neither the host's byte order nor the
  // alignment of p.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

float ReadLEFloat(const uint8_t* p) {
  const uint32_t bits = ReadLE32(p);
  float f;
  std::memcpy(&f, &bits, sizeof(f));
  return f;
}

}  // namespace

bool ParseSample(const std::vector<uint8_t>& data, CammSample* sample) {
  // Longer data passes here and its extra bytes are ignored; CreateBuffer is what insists on
  // exactly 16.
  if (data.size() < kSampleSize) return false;
  const uint32_t type = ReadLE32(data.data());
  if (type > 4 || type == 1) {
    LOG_FIRST_N(ERROR, 10) << "Version of the camera motion type is not supported,"
                           << " expected 0, 2, 3, or 4 found: " << type;
    return false;
  }
  sample->type = type;
  for (int i = 0; i < 3; ++i) sample->values[i] = ReadLEFloat(data.data() + 4 + 4 * i);
  return true;
}

CameraMotionBuffer::CameraMotionBuffer(Timestamp decode, Timestamp presentation,
                                       const CammSample& sample)
    : decode_(decode), presentation_(presentation), sample_(sample) {}

std::unique_ptr<CameraMotionBuffer> CameraMotionBuffer::CreateEndOfStream() {
  // The default constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<CameraMotionBuffer>(new CameraMotionBuffer());
}

std::unique_ptr<CameraMotionBuffer> CameraMotionBuffer::CreateBuffer(
    const std::vector<uint8_t>& data, const Timestamp& decode, const Timestamp& presentation) {
  if (data.size() != kSampleSize) {
    LOG_FIRST_N(WARNING, 10) << "Sample size should be 16 for motion sample,"
                             << " found: " << data.size() << ", sending EOS";
    // The timestamps passed in are dropped here, and the caller still gets a non-null buffer.
    return CreateEndOfStream();
  }
  CammSample sample;
  if (!ParseSample(data, &sample)) {
    LOG_FIRST_N(ERROR, 10) << "Error: unable to parse camera motion sample,"
                           << " sending EOS";
    return CreateEndOfStream();
  }
  return std::make_unique<CameraMotionBuffer>(decode, presentation, sample);
}

}  // namespace vr_pelton
