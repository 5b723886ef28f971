/*
 * Extracts bit fields one bit at a time, with a status that stays failed once set.
 */
#include "vr/tessaly/media/bitstream/bit_reader.h"

namespace tessaly {

template <typename T>
T BitReader::ReadUint(uint8_t bits) {
  if (status_ != kOk) return 0;
  if (position_ + bits > size_ * 8) {
    status_ = kOutOfBounds;
    return 0;
  }
  T value = 0;
  for (uint8_t i = 0; i < bits; ++i, ++position_) {
    // Position 10 selects byte 1 and shifts it right by 5.
    const unsigned bit = (data_[position_ / 8] >> (7 - position_ % 8)) & 1;
    value = static_cast<T>(value * 2 + bit);
  }
  return value;
}

// The template body is visible only here, so another result type needs its own instantiation.
template uint8_t BitReader::ReadUint<uint8_t>(uint8_t bits);
template uint32_t BitReader::ReadUint<uint32_t>(uint8_t bits);

MediaStatus BitReader::SkipBits(unsigned bits) {
  position_ += bits;
  if (position_ > size_ * 8) status_ = kOutOfBounds;
  return status_;
}

}  // namespace tessaly
