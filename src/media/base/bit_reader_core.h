// The engine of `BitReader`: reads big-endian bit fields of up to 64 bits from
// a byte source through two 64-bit registers refilled 8 bytes at a time, so a
// run of small reads touches memory once per 8 bytes. Whole bytes are skipped
// through the source without being loaded.
#ifndef MEDIA_BASE_BIT_READER_CORE_H_
#define MEDIA_BASE_BIT_READER_CORE_H_

#include <cstdint>

namespace media {

class BitReaderCore {
 public:
  class ByteStreamProvider {
   public:
    virtual ~ByteStreamProvider() = default;
    // Hands out up to `max_n` next bytes in *out and consumes them; returns
    // how many (0 at the end).
    virtual int GetBytes(int max_n, const uint8_t** out) = 0;
  };

  // `byte_stream_provider` is not owned and must outlive the core.
  explicit BitReaderCore(ByteStreamProvider* byte_stream_provider);
  ~BitReaderCore();

  BitReaderCore(const BitReaderCore&) = delete;
  BitReaderCore& operator=(const BitReaderCore&) = delete;

  // Reads `num_bits` (0 to 64) into *out (narrower types keep the low bits).
  // False past the end, leaving the current register empty.
  template <typename T>
  bool ReadBits(int num_bits, T* out) {
    static_assert(sizeof(T) <= sizeof(uint64_t), "T too wide");
    uint64_t temp = 0;
    bool ret = ReadBitsInternal(num_bits, &temp);
    *out = static_cast<T>(temp);
    return ret;
  }

  bool ReadFlag(bool* flag);

  // Makes up to `num_bits` available and returns the current register with
  // its valid bits most significant; the result is how many bits are valid,
  // which may be below `num_bits` near the end.
  int PeekBitsMsbAligned(int num_bits, uint64_t* out);

  bool SkipBits(int num_bits);

  int bits_read() const { return bits_read_; }

 private:
  bool SkipBitsSmall(int num_bits);
  bool ReadBitsInternal(int num_bits, uint64_t* out);
  bool Refill(int min_nbits);
  void RefillCurrentRegister();

  ByteStreamProvider* const byte_stream_provider_;
  int bits_read_ = 0;
  int nbits_ = 0;
  uint64_t reg_ = 0;
  int nbits_next_ = 0;
  uint64_t reg_next_ = 0;
};

}  // namespace media

#endif  // MEDIA_BASE_BIT_READER_CORE_H_
