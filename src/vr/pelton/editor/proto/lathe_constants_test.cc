/*
 * Pins down the version text, the accepted codec keywords with their refusals, and the ffmpeg
 * identifier of each codec. The codec tests run tables of cases and print the input on failure, so
 * that the failing row can be told apart.
 */
#include "vr/pelton/editor/proto/lathe_constants.h"

#include <string>

#include "gtest/gtest.h"

namespace vr_pelton {
namespace lathe {
namespace {

TEST(LatheConstantsTest, VersionStringIsFourZeroZero) {
  EXPECT_EQ(LatheConstants::ApplicationVersionString(), "4.0.0");
}

TEST(LatheConstantsTest, ParseCodecIdReadsKeywordsInAnyLetterCase) {
  struct Case {
    std::string text;
    VideoCodecId want;
  };
  const Case cases[] = {
      {"", VIDEO_CODEC_ID_UNSPECIFIED}, {"h264", VIDEO_CODEC_ID_H264},
      {"H264", VIDEO_CODEC_ID_H264},    {"h265", VIDEO_CODEC_ID_H265},
      {"ProRes", VIDEO_CODEC_ID_PRORES}, {"DNXHR", VIDEO_CODEC_ID_DNXHR},
      {"vp8", VIDEO_CODEC_ID_VP8},      {"Vp9", VIDEO_CODEC_ID_VP9},
  };
  for (const Case& c : cases) {
    // 99 is not the id of any keyword, so a parser that returned OK without setting the id would
    // fail, even for the empty text.
    VideoCodecId id = static_cast<VideoCodecId>(99);
    EXPECT_TRUE(ParseCodecId(c.text, &id).ok()) << c.text;
    EXPECT_EQ(id, c.want) << c.text;
  }
}

TEST(LatheConstantsTest, ParseCodecIdRefusesOtherTextAndKeepsTheId) {
  struct Case {
    std::string text;
    std::string want_message;
  };
  // The leading space survives into the message, hence the two spaces there. The NUL case needs
  // explicit lengths, since a plain literal would stop at the NUL: 25 characters of prefix plus 5
  // of text make 30.
  const Case cases[] = {
      {"HEVC", "Invalid codec_id string: hevc"},
      {" h264", "Invalid codec_id string:  h264"},
      {"h264\n", "Invalid codec_id string: h264\n"},
      {"dnxhd", "Invalid codec_id string: dnxhd"},
      {std::string("h264\0", 5), std::string("Invalid codec_id string: h264\0", 30)},
      // Only ASCII letters change case.
      {"\xc3\x89", "Invalid codec_id string: \xc3\x89"},
  };
  for (const Case& c : cases) {
    // Starts from a valid id that none of these texts names, so any write to it on failure shows.
    VideoCodecId id = VIDEO_CODEC_ID_VP8;
    const util::Status s = ParseCodecId(c.text, &id);
    EXPECT_TRUE(util::IsInvalidArgument(s)) << s;
    EXPECT_EQ(s.message(), c.want_message);
    EXPECT_EQ(id, VIDEO_CODEC_ID_VP8);
  }
}

// The numbers are those of Debian 12's ffmpeg 5.1 (libavcodec 59); a change
// there would silently pick another encoder.
TEST(LatheConstantsTest, ToAVCodecIdGivesFfmpegIdentifiers) {
  struct Case {
    // A plain int, so that the table can also list numbers that have no enum name.
    int id;
    AVCodecID want;
    int want_number;
  };
  // 7 is the first number past VP9, and -1 and 1 << 30 lie far from the table on either side; all
  // must give AV_CODEC_ID_NONE rather than read outside it.
  const Case cases[] = {
      {VIDEO_CODEC_ID_UNSPECIFIED, AV_CODEC_ID_NONE, 0},
      {VIDEO_CODEC_ID_H264, AV_CODEC_ID_H264, 27},
      {VIDEO_CODEC_ID_H265, AV_CODEC_ID_HEVC, 173},
      {VIDEO_CODEC_ID_PRORES, AV_CODEC_ID_PRORES, 147},
      {VIDEO_CODEC_ID_DNXHR, AV_CODEC_ID_DNXHD, 99},
      {VIDEO_CODEC_ID_VP8, AV_CODEC_ID_VP8, 139},
      {VIDEO_CODEC_ID_VP9, AV_CODEC_ID_VP9, 167},
      {7, AV_CODEC_ID_NONE, 0},
      {-1, AV_CODEC_ID_NONE, 0},
      {1 << 30, AV_CODEC_ID_NONE, 0},
  };
  for (const Case& c : cases) {
    const AVCodecID got = ToAVCodecId(static_cast<VideoCodecId>(c.id));
    EXPECT_EQ(got, c.want) << c.id;
    EXPECT_EQ(static_cast<int>(got), c.want_number) << c.id;
  }
}

}  // namespace
}  // namespace lathe
}  // namespace vr_pelton
