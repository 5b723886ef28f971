/*
 * Checks bit order, fields that straddle bytes, and how the reader behaves at and past the end of
 * its buffer. Reaching the end exactly is no error; going one bit further is.
 */
#include "vr/tessaly/media/bitstream/bit_reader.h"

#include "gtest/gtest.h"

namespace tessaly {
namespace {

TEST(TessalyBitReaderTest, ReadsMostSignificantBitFirst) {
  const uint8_t data[] = {0x01, 0x02, 0x03, 0x04};
  BitReader reader(data, sizeof(data));
  EXPECT_EQ(reader.ReadUint<uint8_t>(8), 1);
  EXPECT_EQ(reader.ReadUint<uint32_t>(24), 0x020304u);
  EXPECT_FALSE(reader.HasMoreData());
  EXPECT_EQ(reader.status(), kOk);
}

TEST(TessalyBitReaderTest, FieldsCrossByteBoundaries) {
  const uint8_t data[] = {0xA5, 0x3C};  // 1010 0101 0011 1100
  BitReader reader(data, sizeof(data));
  EXPECT_EQ(reader.ReadUint<uint8_t>(3), 0b101);
  // Takes the last five bits of 0xA5 and the first four of 0x3C, leaving the position at 12,
  // inside the second byte.
  EXPECT_EQ(reader.ReadUint<uint32_t>(9), 0b001010011u);
  EXPECT_EQ(reader.ReadUint<uint8_t>(0), 0);
  EXPECT_TRUE(reader.HasMoreData());
  // Bits above the result type's width fall off the top.
  BitReader narrow(data, sizeof(data));
  // The twelve bits are 0xA53, of which uint8_t keeps the low eight.
  EXPECT_EQ(narrow.ReadUint<uint8_t>(12), 0x53);
}

TEST(TessalyBitReaderTest, OverrunSetsOutOfBoundsAndLaterReadsYieldZero) {
  const uint8_t data[] = {0xFF};
  BitReader reader(data, sizeof(data));
  // Nine bits from a one-byte buffer fail as a whole; no partial value is returned.
  EXPECT_EQ(reader.ReadUint<uint32_t>(9), 0u);
  EXPECT_EQ(reader.status(), kOutOfBounds);
  EXPECT_EQ(reader.ReadUint<uint8_t>(1), 0);
  EXPECT_FALSE(reader.HasMoreData());
}

TEST(TessalyBitReaderTest, SkipPastTheEnd) {
  const uint8_t data[] = {0xFF, 0xFF};
  BitReader reader(data, sizeof(data));
  EXPECT_EQ(reader.SkipBits(16), kOk);
  EXPECT_FALSE(reader.HasMoreData());
  EXPECT_EQ(reader.SkipBits(1), kOutOfBounds);
  EXPECT_FALSE(reader.HasMoreData());
}

}  // namespace
}  // namespace tessaly
