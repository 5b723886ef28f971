// Reads bit fields, most significant bit first, from a caller-owned byte
// buffer. A read past the end sets kOutOfBounds and every later read yields 0:
//
//   tessaly::BitReader reader(data, size);
//   uint8_t version = reader.ReadUint<uint8_t>(8);
//   uint32_t flags = reader.ReadUint<uint32_t>(24);
//   if (!reader.HasMoreData()) ...
#ifndef VR_TESSALY_MEDIA_BITSTREAM_BIT_READER_H_
#define VR_TESSALY_MEDIA_BITSTREAM_BIT_READER_H_

#include <cstddef>
#include <cstdint>

#include "vr/tessaly/media/media_status.h"

namespace tessaly {

class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // Reads `bits` bits into T; bits above T's width fall off the top. Returns
  // 0 without moving when the status is not kOk or the bits are not there
  // (the latter sets kOutOfBounds).
  template <typename T>
  T ReadUint(uint8_t bits);

  // Moves forward `bits` bits; past the end sets kOutOfBounds. Returns the
  // status.
  MediaStatus SkipBits(unsigned bits);

  // True while the status is kOk and a byte remains.
  bool HasMoreData() const { return status_ == kOk && position_ / 8 < size_; }

  MediaStatus status() const { return status_; }

 private:
  const uint8_t* data_;
  uint64_t size_;
  uint64_t position_ = 0;
  MediaStatus status_ = kOk;
};

extern template uint8_t BitReader::ReadUint<uint8_t>(uint8_t bits);
extern template uint32_t BitReader::ReadUint<uint32_t>(uint8_t bits);

}  // namespace tessaly

#endif  // VR_TESSALY_MEDIA_BITSTREAM_BIT_READER_H_
