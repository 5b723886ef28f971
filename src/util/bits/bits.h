// Bit counting over byte buffers and portable integer logarithms and bit
// scans, written with shifts and comparisons only.
//
//   int set = Bits::Count(buf, n);
//   int hamming = Bits::Difference(a, b, n);
//   int lg = Bits::Log2Ceiling(size);   // -1 for 0
#ifndef UTIL_BITS_BITS_H_
#define UTIL_BITS_BITS_H_

#include <cstdint>

#include "absl/numeric/int128.h"

class Bits {
 public:
  // Set bits of each byte value.
  static const int8_t num_bits[256];

  // Set bits in the first n bytes; 0 for n <= 0.
  static int Count(const void* buffer, int n);
  // Differing bits between a and b over n bytes.
  static int Difference(const void* a, const void* b, int n);
  // Like Difference, but stops once the count exceeds `cap`, so the result
  // can exceed cap by up to 8; 0 for cap < 0 or n <= 0.
  static int CappedDifference(const void* a, const void* b, int n, int cap);

  // floor(log2 n), -1 for 0.
  static int Log2Floor_Portable(uint32_t n);
  // ceil(log2 n), -1 for 0.
  static int Log2Ceiling(uint32_t n);
  static int Log2Ceiling64(uint64_t n);
  static int Log2Ceiling128(absl::uint128 n);

  // Index of the lowest set bit; n must not be 0 (gives 31).
  static int FindLSBSetNonZero_Portable(uint32_t n);
  static int CountLeadingZeros32_Portable(uint32_t n);
  static int CountLeadingZeros64_Portable(uint64_t n);
};

#endif  // UTIL_BITS_BITS_H_
