/*
 * Implements bit counts through a 256-entry table indexed by byte value, and logarithms and bit
 * scans by halving the search width. The 64-bit and 128-bit versions pick the highest nonzero
 * half, call the narrower version and add that half's offset.
 */
#include "util/bits/bits.h"

namespace {

constexpr int PopCount8(int v) { return v == 0 ? 0 : (v & 1) + PopCount8(v >> 1); }

// For 1 << 40 the high half is 1 << 8, giving 32 + 8 = 40. Zero falls to the low half and gives
// -1.
int Log2Floor64(uint64_t n) {
  const uint32_t high = static_cast<uint32_t>(n >> 32);
  if (high != 0) return 32 + Bits::Log2Floor_Portable(high);
  return Bits::Log2Floor_Portable(static_cast<uint32_t>(n));
}

}  // namespace

// Arguments are pasted without parentheses, which works because they are only ever added to.
#define LATHE_B4(i) PopCount8(i), PopCount8(i + 1), PopCount8(i + 2), PopCount8(i + 3)
#define LATHE_B16(i) LATHE_B4(i), LATHE_B4(i + 4), LATHE_B4(i + 8), LATHE_B4(i + 12)
#define LATHE_B64(i) LATHE_B16(i), LATHE_B16(i + 16), LATHE_B16(i + 32), LATHE_B16(i + 48)
const int8_t Bits::num_bits[256] = {LATHE_B64(0), LATHE_B64(64), LATHE_B64(128), LATHE_B64(192)};
#undef LATHE_B64
#undef LATHE_B16
#undef LATHE_B4

int Bits::Count(const void* buffer, int n) {
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  int count = 0;
  for (int i = 0; i < n; ++i) count += num_bits[p[i]];
  return count;
}

int Bits::Difference(const void* a, const void* b, int n) {
  const uint8_t* pa = static_cast<const uint8_t*>(a);
  const uint8_t* pb = static_cast<const uint8_t*>(b);
  int count = 0;
  // XOR leaves a 1 just where the two bytes differ.
  for (int i = 0; i < n; ++i) count += num_bits[pa[i] ^ pb[i]];
  return count;
}

int Bits::CappedDifference(const void* a, const void* b, int n, int cap) {
  if (cap < 0 || n <= 0) return 0;
  const uint8_t* pa = static_cast<const uint8_t*>(a);
  const uint8_t* pb = static_cast<const uint8_t*>(b);
  int count = 0;
  for (int i = 0; i < n; ++i) {
    count += num_bits[pa[i] ^ pb[i]];
    if (count > cap) return count;
  }
  return count;
}

int Bits::Log2Floor_Portable(uint32_t n) {
  if (n == 0) return -1;
  int log = 0;
  // Keeps the upper part whenever it is nonzero: 0x12300 shifts by 16 to 1, and no later step
  // applies, so the result is 16.
  for (int shift : {16, 8, 4, 2, 1}) {
    if ((n >> shift) != 0) {
      n >>= shift;
      log += shift;
    }
  }
  return log;
}

int Bits::Log2Ceiling(uint32_t n) {
  const int floor = Log2Floor_Portable(n);
  // n & (n - 1) clears the lowest set bit, so zero means a power of two, whose logarithm is exact;
  // 5 gives 2 + 1 = 3.
  if (n == 0 || (n & (n - 1)) == 0) return floor;
  return floor + 1;
}

int Bits::Log2Ceiling64(uint64_t n) {
  if (n == 0) return -1;
  const int floor = Log2Floor64(n);
  return (n & (n - 1)) == 0 ? floor : floor + 1;
}

int Bits::Log2Ceiling128(absl::uint128 n) {
  if (n == 0) return -1;
  const uint64_t high = absl::Uint128High64(n);
  const int floor = high != 0 ? 64 + Log2Floor64(high) : Log2Floor64(absl::Uint128Low64(n));
  return (n & (n - 1)) == 0 ? floor : floor + 1;
}

int Bits::FindLSBSetNonZero_Portable(uint32_t n) {
  int rc = 31;
  // Moves the lowest set bit up to bit 31, refusing shifts that would push it out. For 8, the
  // shifts 16, 8 and 4 apply: 31 - 28 = 3.
  for (int shift : {16, 8, 4, 2, 1}) {
    const uint32_t x = n << shift;
    if (x != 0) {
      n = x;
      rc -= shift;
    }
  }
  return rc;
}

int Bits::CountLeadingZeros32_Portable(uint32_t n) {
  // Without this, the steps below would add up to just 31.
  if (n == 0) return 32;
  int zeros = 0;
  if ((n & 0xffff0000u) == 0) {
    zeros += 16;
    n <<= 16;
  }
  if ((n & 0xff000000u) == 0) {
    zeros += 8;
    n <<= 8;
  }
  if ((n & 0xf0000000u) == 0) {
    zeros += 4;
    n <<= 4;
  }
  if ((n & 0xc0000000u) == 0) {
    zeros += 2;
    n <<= 2;
  }
  if ((n & 0x80000000u) == 0) zeros += 1;
  return zeros;
}

int Bits::CountLeadingZeros64_Portable(uint64_t n) {
  if (n < (uint64_t{1} << 32)) return 32 + CountLeadingZeros32_Portable(static_cast<uint32_t>(n));
  return CountLeadingZeros32_Portable(static_cast<uint32_t>(n >> 32));
}
