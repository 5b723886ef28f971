// One camera-motion packet from the fuzzer, read as the motion reader reads
// every demuxed packet. Any crash or sanitizer report is a bug, and so is a
// rotation taken from a packet that is too short for one, of another sample
// type, or not finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_assert.h"
#include "vr/pelton/video/ffmpeg_metadata_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that reading past the packet is caught.
  std::vector<uint8_t> packet(data, data + size);
  double rotation[3];
  int type = 0;
  const vr_pelton::CammPacket kind = vr_pelton::ParseCammPacket(
      packet.empty() ? nullptr : packet.data(), static_cast<int>(packet.size()), rotation, &type);
  if (kind == vr_pelton::CammPacket::kRotation) {
    FUZZ_ASSERT(type == 0 && size >= 16);
    for (double v : rotation) FUZZ_ASSERT(std::isfinite(v));
  }
  return 0;
}
