/*
 * Builds and measures Exp-Golomb codes for BitWriter, copies bits between streams and moves a
 * BitReader on to its next buffer. Arguments near zero take a ready code word from a table
 * computed at compile time; larger ones are measured with CalcLog2 and written as a run of zeros
 * followed by the value. Output goes through PutBits into the accumulator, so a caller needs
 * Flush() before the last bits reach the buffer.
 */
#include "video/common/bits_io/bits.h"

#include <array>
#include <cstdint>

#include "glog/logging.h"

namespace {

struct GolombCode {
  uint16_t code;
  uint16_t length;
};

constexpr int BitLength(uint64_t v) {
  int n = 0;
  while (v != 0) {
    ++n;
    v >>= 1;
  }
  return n;
}

// The leading zeros need no separate write: the code word is k + 1 and the length counts them in.
// k = 3 gives code 4 in 5 bits, 00100.
constexpr GolombCode UnsignedCode(uint32_t k) {
  return {static_cast<uint16_t>(k + 1), static_cast<uint16_t>(2 * BitLength(k + 1) - 1)};
}

// Entries 0..255: the unsigned codes of 0..255. Entries 256..511: the signed
// codes of -128..127 (n > 0 maps to 2n - 1, n <= 0 to -2n).
constexpr std::array<GolombCode, 512> MakeGolombTable() {
  std::array<GolombCode, 512> table{};
  for (int v = 0; v < 256; ++v) table[v] = UnsignedCode(v);
  for (int n = -128; n < 128; ++n) {
    const uint32_t k = n > 0 ? 2 * n - 1 : -2 * n;
    table[256 + n + 128] = UnsignedCode(k);
  }
  return table;
}

constexpr std::array<GolombCode, 512> kUEGTable = MakeGolombTable();

// Bit length of a value below 2^24 in 6-bit steps, without a bit loop.
int CalcLog2(uint32_t value) {
  static constexpr uint8_t kLog2[64] = {
      0, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5,
      5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
      6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6};
  DCHECK_LT(value, 1u << 24);
  if (value < 64) return kLog2[value];
  if (value < 4096) return kLog2[value >> 6] + 6;
  if (value < (1u << 18)) return kLog2[value >> 12] + 12;
  return kLog2[value >> 18] + 18;
}

// Bit length of any 64-bit value: the ladder above, extended by whole
// 24-bit steps for the large values the code length functions accept.
int BitLength64(uint64_t value) {
  int extra = 0;
  // 2^32 becomes 256 after one step, and 9 + 24 gives 33 bits.
  while (value >= (uint64_t{1} << 24)) {
    value >>= 24;
    extra += 24;
  }
  return CalcLog2(static_cast<uint32_t>(value)) + extra;
}

}  // namespace

void BitWriter::Flush() {
  while (bit_count_ > 0) StoreTopByte();
  // A partial last byte drives bit_count_ below zero (3 becomes -5), so the count has to be set
  // back to 0.
  accumulator_ = 0;
  bit_count_ = 0;
}

bool BitWriter::PutUEGolomb(unsigned value) {
  if (value > 0x7FFFFF) {
    LOG(ERROR) << "value = " << value << " exceeds max value = 0x7FFFFF";
    return false;
  }
  if (value < 256) {
    PutBits(kUEGTable[value].code, kUEGTable[value].length);
  } else {
    // Two writes, because the code can reach 47 bits and PutBits takes at most 32. For 300, w is
    // 301 and 9 bits long: 8 zeros, then 301.
    const uint32_t w = value + 1;
    const int length = CalcLog2(w >> 8) + 8;
    PutBits(0, length - 1);
    PutBits(w, length);
  }
  return Ok();
}

bool BitWriter::PutShortUEGolomb(unsigned value) {
  if (value > 255) {
    LOG(ERROR) << "value = " << value << " exceeds max value = 0xFF";
    return false;
  }
  PutBits(kUEGTable[value].code, kUEGTable[value].length);
  return Ok();
}

bool BitWriter::PutSEGolomb(int value) {
  if (value < -0x400000 || value > 0x3FFFFF) {
    LOG(ERROR) << "value = " << value << " exceeds [-0x400000, 3FFFFF] range";
    return false;
  }
  if (value >= -128 && value <= 127) {
    const GolombCode& c = kUEGTable[256 + value + 128];
    PutBits(c.code, c.length);
  } else {
    // w is the code number plus one. Unsigned wraparound gives the right result for negative
    // input: -129 becomes 259.
    const uint32_t w = value > 0 ? 2u * value : 1u - 2u * static_cast<uint32_t>(value);
    const int length = CalcLog2(w);
    PutBits(0, length - 1);
    PutBits(w, length);
  }
  return Ok();
}

bool BitWriter::PutShortSEGolomb(int value) {
  if (value < -128 || value > 127) {
    LOG(ERROR) << "value = " << value << " exceeds [-128, 127] range";
    return false;
  }
  const GolombCode& c = kUEGTable[256 + value + 128];
  PutBits(c.code, c.length);
  return Ok();
}

int BitWriter::UEGolombLength(unsigned value) {
  return 2 * BitLength64(uint64_t{value} + 1) - 1;
}

int BitWriter::SEGolombLength(int value) {
  const int64_t v = value;
  // With n = |v|, w is 2n or 2n + 1, one bit longer than n, hence + 1 here. Widening first keeps
  // the negation of INT32_MIN defined.
  return 2 * BitLength64(static_cast<uint64_t>(v < 0 ? -v : v)) + 1;
}

void BitWriter::CopyBits(BitReader* reader, int count) {
  if (count <= 0) return;
  while (count >= 32) {
    PutBits(reader->GetBits(32), 32);
    count -= 32;
  }
  if (count > 0) PutBits(reader->GetBits(count), count);
}

void BitReader::SetBuffer(const uint8_t* buffer, int length) {
  // k counts the zero bytes loaded past the old end: 7 loaded from a 2-byte buffer gives 5, so up
  // to 40 bits are taken back.
  const int32_t k = static_cast<int32_t>(loaded_ - length_);
  start_ = buffer;
  length_ = length < 0 ? 0 : length;
  loaded_ = 0;
  if (k > 0) {
    const int64_t remaining = static_cast<int64_t>(bit_count_) - 8 * static_cast<int64_t>(k);
    bit_count_ = remaining > 0 ? static_cast<int32_t>(remaining) : 0;
    // Only the real bits stay; the next refill lands right after them.
    cache_ = bit_count_ == 0 ? 0 : cache_ & (~uint64_t{0} << (64 - bit_count_));
  }
}
