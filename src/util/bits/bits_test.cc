/*
 * Checks the Bits functions against std::bitset, hand-worked tables and the compiler's builtins.
 * Random inputs come from fixed seeds, so a failure repeats on the next run. Zero is tested apart
 * from the tables, since each function has its own answer for it or, for the lowest-bit scan, does
 * not accept it.
 */
#include "util/bits/bits.h"

#include <bitset>
#include <cstdint>
#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace {

TEST(BitsTest, TableMatchesPopulationCount) {
  for (int i = 0; i < 256; ++i) EXPECT_EQ(Bits::num_bits[i], std::bitset<8>(i).count()) << i;
}

TEST(BitsTest, CountsAndDifferences) {
  std::mt19937 rng(3);
  std::vector<uint8_t> a(1000), b(1000);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = rng();
    b[i] = rng();
  }
  int count = 0, diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    count += std::bitset<8>(a[i]).count();
    diff += std::bitset<8>(a[i] ^ b[i]).count();
  }
  EXPECT_EQ(Bits::Count(a.data(), a.size()), count);
  EXPECT_EQ(Bits::Difference(a.data(), b.data(), a.size()), diff);
  // 1000 bytes differ in at most 8000 bits, so this cap is never reached and the result must equal
  // Difference.
  EXPECT_EQ(Bits::CappedDifference(a.data(), b.data(), a.size(), 1 << 30), diff);
  // n <= 0 must not read the buffer at all.
  EXPECT_EQ(Bits::Count(nullptr, 0), 0);
  EXPECT_EQ(Bits::Count(nullptr, -5), 0);
  EXPECT_EQ(Bits::CappedDifference(nullptr, nullptr, 0, 3), 0);
  EXPECT_EQ(Bits::CappedDifference(a.data(), b.data(), 10, -1), 0);
}

TEST(BitsTest, CappedDifferenceStopsOnceOverTheCap) {
  const uint8_t a[4] = {0x1F, 0x1F, 0x1F, 0x1F};  // five bits differ per byte
  const uint8_t b[4] = {0, 0, 0, 0};
  struct Case {
    int cap;
    int want;
  };
  // The count grows 5, 10, 15, 20 and is compared after each byte. Cap 4 stops at 5, but cap 5
  // goes on to 10, because a count equal to the cap does not stop it.
  const Case kCases[] = {{7, 10}, {4, 5}, {5, 10}, {0, 5}, {19, 20}, {20, 20}, {100, 20}};
  for (const Case& c : kCases) EXPECT_EQ(Bits::CappedDifference(a, b, 4, c.cap), c.want) << c.cap;
}

TEST(BitsTest, LogarithmsAndScans) {
  struct Case {
    uint32_t n;
    int floor, ceiling, lsb, clz;
  };
  // In the last row the set bits are 16, 13, 9 and 8: floor 16, ceiling 17 as it is no power of
  // two, lowest bit 8, and 31 - 16 = 15 leading zeros.
  const Case kCases[] = {
      {1, 0, 0, 0, 31},
      {2, 1, 1, 1, 30},
      {3, 1, 2, 0, 30},
      {4, 2, 2, 2, 29},
      {8, 3, 3, 3, 28},
      {0x80000000u, 31, 31, 31, 0},
      {0xffffffffu, 31, 32, 0, 0},
      {0x00012300u, 16, 17, 8, 15},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Bits::Log2Floor_Portable(c.n), c.floor) << c.n;
    EXPECT_EQ(Bits::Log2Ceiling(c.n), c.ceiling) << c.n;
    EXPECT_EQ(Bits::FindLSBSetNonZero_Portable(c.n), c.lsb) << c.n;
    EXPECT_EQ(Bits::CountLeadingZeros32_Portable(c.n), c.clz) << c.n;
  }
  EXPECT_EQ(Bits::Log2Floor_Portable(0), -1);
  EXPECT_EQ(Bits::Log2Ceiling(0), -1);
  EXPECT_EQ(Bits::Log2Ceiling64(0), -1);
  EXPECT_EQ(Bits::Log2Ceiling128(0), -1);
  EXPECT_EQ(Bits::CountLeadingZeros32_Portable(0), 32);
  EXPECT_EQ(Bits::CountLeadingZeros64_Portable(0), 64);

  // Just above 2^63 the ceiling is 64, one more than the highest bit index.
  EXPECT_EQ(Bits::Log2Ceiling64((uint64_t{1} << 63) + 1), 64);
  EXPECT_EQ(Bits::Log2Ceiling64(uint64_t{1} << 40), 40);
  EXPECT_EQ(Bits::Log2Ceiling64((uint64_t{1} << 40) - 1), 40);
  // The first argument is the high half, so this is 2^64; the next case adds 1 and must round up
  // to 65.
  EXPECT_EQ(Bits::Log2Ceiling128(absl::MakeUint128(1, 0)), 64);
  EXPECT_EQ(Bits::Log2Ceiling128(absl::MakeUint128(1, 1)), 65);
  EXPECT_EQ(Bits::Log2Ceiling128(absl::MakeUint128(0, 5)), 3);
  EXPECT_EQ(Bits::Log2Ceiling128(absl::Uint128Max()), 128);
  EXPECT_EQ(Bits::CountLeadingZeros64_Portable(uint64_t{1} << 40), 23);
  EXPECT_EQ(Bits::CountLeadingZeros64_Portable(1), 63);
  EXPECT_EQ(Bits::CountLeadingZeros64_Portable(~uint64_t{0}), 0);

  // Against the compiler's builtins over random values.
  std::mt19937_64 rng(9);
  for (int i = 0; i < 10000; ++i) {
    // The random shift varies the bit length; unshifted values would nearly all have their highest
    // bit near the top.
    const uint64_t v = rng() >> (rng() % 64);
    // __builtin_clzll is undefined for 0.
    if (v == 0) continue;
    // The low half of v can be zero, so one bit is forced on, a different position each round, to
    // keep the 32-bit builtins defined.
    const uint32_t v32 = static_cast<uint32_t>(v) | 1u << (i % 32);
    ASSERT_EQ(Bits::CountLeadingZeros64_Portable(v), __builtin_clzll(v));
    ASSERT_EQ(Bits::CountLeadingZeros32_Portable(v32), __builtin_clz(v32));
    ASSERT_EQ(Bits::FindLSBSetNonZero_Portable(v32), __builtin_ctz(v32));
    ASSERT_EQ(Bits::Log2Floor_Portable(v32), 31 - __builtin_clz(v32));
  }
}

}  // namespace
