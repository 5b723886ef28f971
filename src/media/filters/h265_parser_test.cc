/*
 * Feeds short hand-made streams to the parser and checks header fields, unit sizes and result
 * codes, including a start code hidden in protected bytes.
 */
#include "media/filters/h265_parser.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace media {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(H265ParserTest, ReadsTheTwoByteHeaders) {
  // 0x40 0x01 splits into 0, 32, 0 and 1 over 1, 6, 6 and 3 bits; the size of 4 leaves out the
  // start code.
  const Bytes stream = {0, 0, 1, 0x40, 0x01, 0x0C, 0x22, 0, 0, 1, 0x42, 0x01, 0x01};
  H265Parser parser;
  parser.SetStream(stream.data(), static_cast<int64_t>(stream.size()));
  H265NALU nalu;
  ASSERT_EQ(parser.AdvanceToNextNALU(&nalu), H265Parser::kOk);
  EXPECT_EQ(nalu.nal_unit_type, H265NALU::VPS_NUT);
  EXPECT_EQ(nalu.nuh_layer_id, 0);
  EXPECT_EQ(nalu.nuh_temporal_id_plus1, 1);
  EXPECT_EQ(nalu.size, 4);
  ASSERT_EQ(parser.AdvanceToNextNALU(&nalu), H265Parser::kOk);
  EXPECT_EQ(nalu.nal_unit_type, H265NALU::SPS_NUT);
  EXPECT_EQ(nalu.nuh_temporal_id_plus1, 1);
  EXPECT_EQ(parser.AdvanceToNextNALU(&nalu), H265Parser::kEOStream);
}

TEST(H265ParserTest, ForbiddenBitAndShortHeaderAreInvalid) {
  // 0x80 sets the forbidden top bit, a lone 0x40 has 8 of the 16 header bits, and a bare start
  // code holds no unit.
  struct Case {
    Bytes stream;
    H265Parser::Result want;
  } cases[] = {
      {{0, 0, 1, 0x80, 0x01}, H265Parser::kInvalidStream},
      {{0, 0, 1, 0x40}, H265Parser::kInvalidStream},
      {{0, 0, 1}, H265Parser::kEOStream},
  };
  for (const Case& c : cases) {
    H265Parser parser;
    parser.SetStream(c.stream.data(), static_cast<int64_t>(c.stream.size()));
    H265NALU nalu;
    EXPECT_EQ(parser.AdvanceToNextNALU(&nalu), c.want);
  }
}

TEST(H265ParserTest, StartCodeInProtectedRunIsNotABoundary) {
  const Bytes stream = {0, 0, 1, 0x26, 0x01, 0xAA, 0, 0, 1, 0x02, 0x01, 0xBB};
  H265Parser parser;
  // Five clear bytes, then seven protected ones: the second 0 0 1 sits at offsets 6 to 8, so one
  // unit of 12 - 3 = 9 bytes remains.
  parser.SetEncryptedStream(stream.data(), static_cast<int64_t>(stream.size()), {{5, 7}});
  H265NALU nalu;
  ASSERT_EQ(parser.AdvanceToNextNALU(&nalu), H265Parser::kOk);
  EXPECT_EQ(nalu.nal_unit_type, 19);
  EXPECT_EQ(nalu.size, 9);
  EXPECT_EQ(parser.AdvanceToNextNALU(&nalu), H265Parser::kEOStream);
}

}  // namespace
}  // namespace media
