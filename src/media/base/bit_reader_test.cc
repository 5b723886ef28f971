/*
 * Exercises bit reading on small arrays: field order, reads across the register boundary, skips,
 * and requests that have to fail. Expected values can be worked out by writing the bytes in
 * binary, most significant bit first.
 */
#include "media/base/bit_reader.h"

#include <vector>

#include <gtest/gtest.h>

namespace media {
namespace {

TEST(BitReaderTest, ReadsFieldsMostSignificantFirst) {
  const uint8_t data[] = {0xA5, 0xFF};
  BitReader reader(data, 2);
  uint8_t v;
  // 0xA5 is 1 010 0101 in binary, so fields of 1, 3 and 4 bits give 1, 2 and 5.
  ASSERT_TRUE(reader.ReadBits(1, &v));
  EXPECT_EQ(v, 1);
  ASSERT_TRUE(reader.ReadBits(3, &v));
  EXPECT_EQ(v, 2);
  ASSERT_TRUE(reader.ReadBits(4, &v));
  EXPECT_EQ(v, 5);
  ASSERT_TRUE(reader.ReadBits(8, &v));
  EXPECT_EQ(v, 255);
  EXPECT_EQ(reader.bits_available(), 0);
  EXPECT_FALSE(reader.ReadBits(1, &v));
}

TEST(BitReaderTest, SixtyFourBitReads) {
  const uint8_t data[] = {1, 2, 3, 4, 5, 6, 7, 8};
  BitReader reader(data, 8);
  uint64_t v;
  ASSERT_TRUE(reader.ReadBits(64, &v));
  EXPECT_EQ(v, 0x0102030405060708ull);
  bool flag;
  EXPECT_FALSE(reader.ReadFlag(&flag));

  // Reads that straddle the two registers.
  const uint8_t more[] = {0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 0x80};
  BitReader straddle(more, 10);
  ASSERT_TRUE(straddle.ReadBits(4, &v));
  // Only 60 of the first 64 loaded bits are left, so the last 4 come from the second load. The
  // result is the low F of 0xFF, the bytes 1 to 7 and the high digit of 8.
  ASSERT_TRUE(straddle.ReadBits(64, &v));
  EXPECT_EQ(v, 0xF010203040506070ull);
  ASSERT_TRUE(straddle.ReadBits(12, &v));
  EXPECT_EQ(v, 0x880u);
  EXPECT_EQ(straddle.bits_read(), 80);
}

TEST(BitReaderTest, ZeroBitsAlwaysSucceed) {
  // A null array is fine here because the size is 0 and nothing is dereferenced.
  BitReader reader(nullptr, 0);
  uint32_t v = 7;
  ASSERT_TRUE(reader.ReadBits(0, &v));
  EXPECT_EQ(v, 0u);
  bool flag;
  EXPECT_FALSE(reader.ReadFlag(&flag));
}

TEST(BitReaderTest, SkipsWithinAndPastTheData) {
  const uint8_t three[] = {1, 2, 3};
  BitReader ok(three, 3);
  EXPECT_TRUE(ok.SkipBits(20));
  EXPECT_EQ(ok.bits_read(), 20);
  BitReader too_far(three, 3);
  // All 24 bits are skipped as whole bytes first; the failure comes from the remaining 6.
  EXPECT_FALSE(too_far.SkipBits(30));
}

TEST(BitReaderTest, SkipsWholeBytesThroughTheSource) {
  std::vector<uint8_t> data(20);
  for (int i = 0; i < 20; ++i) data[i] = static_cast<uint8_t>(i);
  data[18] = 0b10110110;

  BitReader fresh(data.data(), 20);
  // 18 whole bytes are 144 bits, and 6 more end inside byte 18.
  ASSERT_TRUE(fresh.SkipBits(150));
  EXPECT_EQ(fresh.bits_read(), 150);
  bool bit;
  ASSERT_TRUE(fresh.ReadFlag(&bit));
  EXPECT_EQ(bit, true);  // seventh most significant bit of byte 18

  BitReader warm(data.data(), 20);
  ASSERT_TRUE(warm.ReadFlag(&bit));
  // The flag loaded 8 bytes, so 63 bits come from the registers, 80 from ten bytes skipped in the
  // source and 7 from byte 18.
  ASSERT_TRUE(warm.SkipBits(150));
  EXPECT_EQ(warm.bits_read(), 151);
  uint8_t rest;
  ASSERT_TRUE(warm.ReadBits(1, &rest));
  EXPECT_EQ(rest, 0);  // eighth bit of byte 18
  ASSERT_TRUE(warm.ReadBits(8, &rest));
  EXPECT_EQ(rest, 19);
}

TEST(BitReaderTest, NegativeOrOversizedRequestsFail) {
  const uint8_t data[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  BitReader reader(data, 9);
  uint64_t v;
  // The width is rejected before any bit is consumed.
  EXPECT_FALSE(reader.ReadBits(65, &v));
  EXPECT_FALSE(reader.SkipBits(-1));
  BitReader negative(data, -4);
  EXPECT_EQ(negative.bits_available(), 0);
  EXPECT_FALSE(negative.ReadBits(1, &v));
}

}  // namespace
}  // namespace media
