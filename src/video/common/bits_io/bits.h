// Most-significant-bit-first bit streams over caller-owned byte buffers, with
// the unsigned and signed Exp-Golomb codes of H.264/H.265. The mesh-projection
// encoder writes its payload with a BitWriter, grows the buffer itself and
// checks Ok() before it trusts the bytes:
//
//   uint8_t buf[64];
//   BitWriter w(buf, sizeof(buf));
//   w.PutBits(5, 3);
//   w.PutUEGolomb(300);
//   w.Flush();
//   if (!w.Ok()) { /* grow, copy, SetBuffer, continue */ }
//
// Neither class allocates; the buffers belong to the caller. A writer or
// reader belongs to one thread at a time.
#ifndef VIDEO_COMMON_BITS_IO_BITS_H_
#define VIDEO_COMMON_BITS_IO_BITS_H_

#include <cstddef>
#include <cstdint>

#include "glog/logging.h"

class BitReader;

class BitWriter {
 public:
  // The accumulator is shifted right by this to take its top byte.
  static constexpr int kLowerBits = 56;

  BitWriter(uint8_t* buffer, int length) : buffer_(buffer), length_(length) {}

  // Starts the stream again at the first byte of the same buffer.
  void Reset() {
    accumulator_ = 0;
    bit_count_ = 0;
    byte_pos_ = 0;
  }

  // Swaps in another buffer and keeps the stream state, for a caller that has
  // copied the bytes written so far into a larger buffer.
  void SetBuffer(uint8_t* buffer, int length) {
    buffer_ = buffer;
    length_ = length;
  }

  // Appends the low `count` bits (1..32) of `value`. Higher bits of `value`
  // are ignored so that they can never spill into earlier bits.
  void PutBits(uint32_t value, int count) {
    DCHECK(count >= 1 && count <= 32) << count;
    Drain();
    bit_count_ += count;
    const uint64_t masked = value & ((uint64_t{1} << count) - 1);
    accumulator_ |= masked << (64 - bit_count_);
  }

  // True while every byte of the stream so far, a partial last byte included,
  // fits in the buffer.
  bool Ok() const {
    return (static_cast<int64_t>(byte_pos_) * 8 + bit_count_ + 7) / 8 <= length_;
  }

  // Writes out the pending bits, the last byte padded with zero bits. Bits put
  // afterwards start a new byte.
  void Flush();

  // Exp-Golomb writers. Each returns Ok() after writing, or logs an error and
  // returns false without writing when the value is out of its range:
  // PutUEGolomb 0..0x7FFFFF, PutShortUEGolomb 0..255,
  // PutSEGolomb -0x400000..0x3FFFFF, PutShortSEGolomb -128..127.
  bool PutUEGolomb(unsigned value);
  bool PutShortUEGolomb(unsigned value);
  bool PutSEGolomb(int value);
  bool PutShortSEGolomb(int value);

  // Code lengths in bits of the Exp-Golomb codes, for every argument value.
  static int UEGolombLength(unsigned value);
  static int SEGolombLength(int value);

  // Moves `count` bits from `reader` to this writer; nothing for count <= 0.
  void CopyBits(BitReader* reader, int count);

  // Whole bytes moved out of the accumulator so far, including bytes dropped
  // because they fell beyond the buffer: the size the stream needs.
  int BytePos() const { return byte_pos_; }
  // Bits waiting in the accumulator.
  int BitCount() const { return bit_count_; }
  uint8_t* buffer() const { return buffer_; }
  int length() const { return length_; }

 private:
  void Drain() {
    while (bit_count_ >= 8) {
      StoreTopByte();
    }
  }
  void StoreTopByte() {
    if (byte_pos_ < length_) {
      buffer_[byte_pos_] = static_cast<uint8_t>(accumulator_ >> kLowerBits);
    }
    ++byte_pos_;
    accumulator_ <<= 8;
    bit_count_ -= 8;
  }

  uint64_t accumulator_ = 0;
  int32_t bit_count_ = 0;
  int32_t byte_pos_ = 0;
  uint8_t* buffer_;
  int32_t length_;
};

// Reads bits most significant first. Reading beyond the end of the buffer
// yields zero bits; BytesLoaded() > Length() tells the caller it happened, and
// SetBuffer() continues the stream in the next buffer right after the last
// real bit.
class BitReader {
 public:
  BitReader() = default;
  BitReader(const uint8_t* buffer, int length) { Init(buffer, length); }

  void Init(const uint8_t* buffer, int length) {
    bit_count_ = 0;
    cache_ = 0;
    start_ = buffer;
    length_ = length < 0 ? 0 : length;
    loaded_ = 0;
  }

  // Continues the stream in a new buffer. Zero bytes loaded past the old end
  // are taken back, so the next bits come from `buffer`; padding bits that
  // were already consumed stay consumed.
  void SetBuffer(const uint8_t* buffer, int length);

  // Returns the next `count` bits (1..32).
  uint32_t GetBits(int count) {
    DCHECK(count >= 1 && count <= 32) << count;
    if (bit_count_ < 32) Refill();
    const uint64_t word = cache_;
    bit_count_ -= count;
    cache_ <<= count;
    return static_cast<uint32_t>(word >> (64 - count));
  }

  // Bits held in the cache, already loaded but not yet returned.
  int BitCount() const { return bit_count_; }
  // Bytes moved into the cache so far, counting zero bytes past the end.
  int64_t BytesLoaded() const { return loaded_; }
  int Length() const { return length_; }

 private:
  void Refill() {
    while (bit_count_ < 56) {
      uint64_t byte = 0;
      if (loaded_ < length_) byte = start_[loaded_];
      ++loaded_;
      cache_ |= byte << (56 - bit_count_);
      bit_count_ += 8;
    }
  }

  int32_t bit_count_ = 0;
  uint64_t cache_ = 0;
  // The current position is kept as an offset from the start: past the end it
  // only counts, and is never formed as a pointer.
  int64_t loaded_ = 0;
  int32_t length_ = 0;
  const uint8_t* start_ = nullptr;
};

#endif  // VIDEO_COMMON_BITS_IO_BITS_H_
