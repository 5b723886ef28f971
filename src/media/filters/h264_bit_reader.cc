/*
 * Delivers the bits of a NAL unit through a one-byte window. UpdateCurrByte refills the window and
 * drops emulation prevention bytes; the reading methods call it once the window is empty. The
 * reader borrows the data, which must outlive its use.
 */
#include "media/filters/h264_bit_reader.h"

namespace media {

H264BitReader::H264BitReader() = default;
H264BitReader::~H264BitReader() = default;

bool H264BitReader::Initialize(const uint8_t* data, size_t size) {
  if (data == nullptr || size == 0) return false;
  data_ = data;
  bytes_left_ = size;
  num_remaining_bits_in_curr_byte_ = 0;
  // Anything but zeros, so a leading 03 is not taken for an emulation prevention byte.
  prev_two_bytes_ = 0xffff;
  emulation_prevention_bytes_ = 0;
  return true;
}

bool H264BitReader::UpdateCurrByte() {
  if (bytes_left_ < 1) return false;
  if (*data_ == 0x03 && (prev_two_bytes_ & 0xffff) == 0) {
    ++data_;
    --bytes_left_;
    ++emulation_prevention_bytes_;
    // Restarts the zero count: in 00 00 03 00 the last 00 counts as a first zero, not a third.
    prev_two_bytes_ = 0xffff;
    if (bytes_left_ < 1) return false;
  }
  curr_byte_ = *data_++ & 0xff;
  --bytes_left_;
  num_remaining_bits_in_curr_byte_ = 8;
  prev_two_bytes_ = ((prev_two_bytes_ & 0xff) << 8) | curr_byte_;
  return true;
}

bool H264BitReader::ReadBits(int num_bits, int* out) {
  *out = 0;
  if (num_bits < 0 || num_bits > 31) return false;
  uint32_t value = 0;
  int bits_left = num_bits;
  // Takes what the window still holds, then refills. With 3 bits left and 10 wanted, it takes 3
  // and then 7 of the next byte.
  while (num_remaining_bits_in_curr_byte_ < bits_left) {
    value = (value << num_remaining_bits_in_curr_byte_) |
            (static_cast<uint32_t>(curr_byte_) & ((1u << num_remaining_bits_in_curr_byte_) - 1));
    bits_left -= num_remaining_bits_in_curr_byte_;
    num_remaining_bits_in_curr_byte_ = 0;
    if (!UpdateCurrByte()) {
      *out = static_cast<int>(value);
      return false;
    }
  }
  const int shift = num_remaining_bits_in_curr_byte_ - bits_left;
  value = (value << bits_left) |
          ((static_cast<uint32_t>(curr_byte_) >> shift) & ((1u << bits_left) - 1));
  num_remaining_bits_in_curr_byte_ -= bits_left;
  *out = static_cast<int>(value);
  return true;
}

// Add NumEmulationPreventionBytesRead to compare positions across dropped bytes.
size_t H264BitReader::NumBitsLeft() {
  return num_remaining_bits_in_curr_byte_ + bytes_left_ * 8;
}

bool H264BitReader::HasMoreRBSPData() {
  while (num_remaining_bits_in_curr_byte_ == 0) {
    if (!UpdateCurrByte()) return false;
  }
  // Any set bit below the next one: the stop bit is not the last bit.
  if ((curr_byte_ & ((1 << (num_remaining_bits_in_curr_byte_ - 1)) - 1)) != 0) return true;
  // Zero bytes after the stop bit do not count as data; they are dropped below, which also lowers
  // NumBitsLeft.
  for (size_t i = 0; i < bytes_left_; ++i) {
    if (data_[i] != 0) return true;
  }
  bytes_left_ = 0;
  return false;
}

}  // namespace media
