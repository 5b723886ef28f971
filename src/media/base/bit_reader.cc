/*
 * Feeds the bit reader core from a caller's array by handing out pointers into it, so the array
 * must outlive the reader.
 */
#include "media/base/bit_reader.h"

#include <algorithm>

namespace media {

BitReader::BitReader(const uint8_t* data, int size)
    : initial_size_(std::max(size, 0)),
      data_(data),
      bytes_left_(std::max(size, 0)),
      bit_reader_core_(this) {}

BitReader::~BitReader() = default;

int BitReader::GetBytes(int max_n, const uint8_t** out) {
  const int n = std::max(0, std::min(max_n, bytes_left_));
  *out = data_;
  data_ += n;
  bytes_left_ -= n;
  return n;
}

}  // namespace media
