#include "media/filters/h264_parser.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace media {
namespace {

using Bytes = std::vector<uint8_t>;

// (type, unit bytes) for every unit the parser yields, plus the final result.
struct Split {
  std::vector<std::pair<int, Bytes>> units;
  H264Parser::Result end;
};

Split SplitStream(const Bytes& stream, const std::vector<SubsampleEntry>& subsamples = {}) {
  H264Parser parser;
  parser.SetEncryptedStream(stream.data(), static_cast<int64_t>(stream.size()), subsamples);
  Split split;
  H264NALU nalu;
  while ((split.end = parser.AdvanceToNextNALU(&nalu)) == H264Parser::kOk) {
    split.units.emplace_back(nalu.nal_unit_type, Bytes(nalu.data, nalu.data + nalu.size));
  }
  return split;
}

TEST(H264ParserTest, SplitsUnitsAndLeavesTheFourByteStartCodeZeroOut) {
  const Split split = SplitStream({0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB});
  ASSERT_EQ(split.units.size(), 2u);
  EXPECT_EQ(split.units[0], std::make_pair(7, Bytes({0x67, 0xAA})));
  EXPECT_EQ(split.units[1], std::make_pair(8, Bytes({0x68, 0xBB})));
  EXPECT_EQ(split.end, H264Parser::kEOStream);
}

TEST(H264ParserTest, EndsOnStartCodeWithoutUnitAndOnNoStartCode) {
  EXPECT_EQ(SplitStream({0, 0, 1}).units.size(), 0u);
  EXPECT_EQ(SplitStream({0, 0, 1}).end, H264Parser::kEOStream);
  EXPECT_EQ(SplitStream({0x65, 0x11, 0x22}).end, H264Parser::kEOStream);
  EXPECT_EQ(SplitStream({}).end, H264Parser::kEOStream);
}

TEST(H264ParserTest, ForbiddenBitIsInvalidAndParsingGoesOn) {
  H264Parser parser;
  const Bytes stream = {0, 0, 1, 0xE5, 0x00, 0, 0, 1, 0x65, 0x01};
  parser.SetStream(stream.data(), static_cast<int64_t>(stream.size()));
  H264NALU nalu;
  EXPECT_EQ(parser.AdvanceToNextNALU(&nalu), H264Parser::kInvalidStream);
  EXPECT_EQ(parser.AdvanceToNextNALU(&nalu), H264Parser::kOk);
  EXPECT_EQ(nalu.nal_unit_type, 5);
  EXPECT_EQ(nalu.nal_ref_idc, 3);
}

TEST(H264ParserTest, StartCodesInProtectedBytesAreNotBoundaries) {
  // 00 00 01 09 F0 | 00 00 01 65 88 (protected) 00 00 01 41 9A
  const Bytes stream = {0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x65, 0x88, 0, 0, 1, 0x41, 0x9A};
  struct Case {
    const char* name;
    std::vector<SubsampleEntry> subsamples;
    size_t units;
    size_t first_size;
  } cases[] = {
      {"clear", {}, 3, 2},
      {"start code protected", {{6, 4}, {5, 0}}, 2, 7},
      {"header byte protected", {{8, 1}, {6, 0}}, 2, 7},
      {"last start code protected", {{10, 0}, {0, 5}}, 2, 2},
  };
  for (const Case& c : cases) {
    const Split split = SplitStream(stream, c.subsamples);
    ASSERT_EQ(split.units.size(), c.units) << c.name;
    EXPECT_EQ(split.units[0].second.size(), c.first_size) << c.name;
  }
}

TEST(H264ParserTest, FindStartCodeReportsWhereTheScanStopped) {
  const uint8_t none[] = {1, 2, 3, 4, 5};
  int64_t offset = -1, size = -1;
  EXPECT_FALSE(H264Parser::FindStartCode(none, 5, &offset, &size));
  EXPECT_EQ(offset, 3);
  EXPECT_EQ(size, 0);
  EXPECT_FALSE(H264Parser::FindStartCode(none, 1, &offset, &size));
  EXPECT_EQ(offset, 0);
  const uint8_t four[] = {7, 0, 0, 0, 1, 9};
  EXPECT_TRUE(H264Parser::FindStartCode(four, 6, &offset, &size));
  EXPECT_EQ(offset, 1);
  EXPECT_EQ(size, 4);
}

TEST(H264BitReaderTest, DropsEmulationPreventionBytes) {
  H264BitReader reader;
  const uint8_t rbsp[] = {0x00, 0x00, 0x03, 0x01};
  ASSERT_TRUE(reader.Initialize(rbsp, sizeof(rbsp)));
  int value;
  ASSERT_TRUE(reader.ReadBits(24, &value));
  EXPECT_EQ(value, 1);
  EXPECT_EQ(reader.NumEmulationPreventionBytesRead(), 1u);
  EXPECT_FALSE(reader.ReadBits(1, &value));

  const uint8_t twice[] = {0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0xFF};
  ASSERT_TRUE(reader.Initialize(twice, sizeof(twice)));
  ASSERT_TRUE(reader.ReadBits(31, &value));
  EXPECT_EQ(value, 0);
  ASSERT_TRUE(reader.ReadBits(9, &value));
  EXPECT_EQ(value, 0xFF);
  EXPECT_EQ(reader.NumEmulationPreventionBytesRead(), 2u);
  EXPECT_FALSE(reader.Initialize(twice, 0));
}

TEST(H264BitReaderTest, MoreRbspDataStopsAtTheTrailingBits) {
  H264BitReader reader;
  int value;
  const uint8_t last_byte[] = {0xA0};  // 1 0 1 then the stop bit at 0x20
  ASSERT_TRUE(reader.Initialize(last_byte, 1));
  ASSERT_TRUE(reader.ReadBits(2, &value));
  EXPECT_FALSE(reader.HasMoreRBSPData());
  const uint8_t more[] = {0xA0, 0x01};
  ASSERT_TRUE(reader.Initialize(more, 2));
  ASSERT_TRUE(reader.ReadBits(2, &value));
  EXPECT_TRUE(reader.HasMoreRBSPData());
  EXPECT_EQ(reader.NumBitsLeft(), 14u);
}

}  // namespace
}  // namespace media
