// Reads big-endian bit fields (most significant bit first) from a byte array
// it does not own. Used by the elementary-stream descriptor and AAC parsers.
//
//   media::BitReader reader(data, size);
//   uint8_t object_type;
//   if (!reader.ReadBits(5, &object_type)) return false;
//
// Every read past the end returns false; the caller abandons the parse.
#ifndef MEDIA_BASE_BIT_READER_H_
#define MEDIA_BASE_BIT_READER_H_

#include <cstdint>

#include "media/base/bit_reader_core.h"

namespace media {

class BitReader : private BitReaderCore::ByteStreamProvider {
 public:
  // A negative `size` reads as empty.
  BitReader(const uint8_t* data, int size);
  ~BitReader() override;

  BitReader(const BitReader&) = delete;
  BitReader& operator=(const BitReader&) = delete;

  template <typename T>
  bool ReadBits(int num_bits, T* out) {
    return bit_reader_core_.ReadBits(num_bits, out);
  }
  bool ReadFlag(bool* flag) { return bit_reader_core_.ReadFlag(flag); }
  bool SkipBits(int num_bits) { return bit_reader_core_.SkipBits(num_bits); }

  int bits_available() const { return 8 * initial_size_ - bits_read(); }
  int bits_read() const { return bit_reader_core_.bits_read(); }

 private:
  int GetBytes(int max_n, const uint8_t** out) override;

  const int initial_size_;
  const uint8_t* data_;
  int bytes_left_;
  BitReaderCore bit_reader_core_;
};

}  // namespace media

#endif  // MEDIA_BASE_BIT_READER_H_
