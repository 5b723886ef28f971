// Appends bit fields to a caller-owned byte vector. Only construction is
// offered; the mesh-projection encoder writes with the foundation's BitWriter.
#ifndef VR_TESSALY_MEDIA_BITSTREAM_BIT_WRITER_H_
#define VR_TESSALY_MEDIA_BITSTREAM_BIT_WRITER_H_

#include <cstdint>
#include <vector>

namespace tessaly {

class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>* output) : output_(output) {}

 private:
  [[maybe_unused]] std::vector<uint8_t>* output_;
  [[maybe_unused]] uint64_t accumulator_ = 0;
  [[maybe_unused]] int pending_bits_ = 0;
};

}  // namespace tessaly

#endif  // VR_TESSALY_MEDIA_BITSTREAM_BIT_WRITER_H_
