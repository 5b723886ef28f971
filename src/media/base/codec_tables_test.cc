/*
 * Pins the lookup tables and parsers for codecs, channel layouts, sample formats and pixel formats
 * to expected values. Most checks are plain value comparisons, while two loops sweep whole ranges
 * of layouts and pixel formats to catch a row or case that is out of step. Values outside an
 * enumeration are tested in child processes, since the string functions end the process on them.
 */
#include <gtest/gtest.h>

#include "media/base/audio_codecs.h"
#include "media/base/channel_layout.h"
#include "media/base/sample_format.h"
#include "media/base/video_codecs.h"
#include "media/base/video_types.h"

namespace media {
namespace {

// After "avc1." or "avc3." come six hex digits: two each for profile, constraint flags and level.
// In "avc1.42E01E", 42 is baseline and 1E is level 30. Flags can change the profile: with 64, flag
// byte 40 yields main and 20 yields extended. The rejected ids have five or seven digits, another
// or upper-case prefix, a non-hex digit, low flag bits set (03) or an unknown profile (FF).
TEST(AvcCodecIdTest, ParsesProfileAndLevel) {
  struct Case {
    const char* id;
    bool ok;
    VideoCodecProfile profile;
    int level;
  } cases[] = {
      {"avc1.42E01E", true, H264PROFILE_BASELINE, 30},
      {"avc1.4D401F", true, H264PROFILE_MAIN, 31},
      {"avc3.640028", true, H264PROFILE_HIGH, 40},
      {"avc1.64401f", true, H264PROFILE_MAIN, 31},  // constraint_set1 lowers high to main
      {"avc1.642028", true, H264PROFILE_EXTENDED, 40},
      {"avc1.7A0033", true, H264PROFILE_HIGH422PROFILE, 51},
      {"avc1.F4001E", true, H264PROFILE_HIGH444PREDICTIVEPROFILE, 30},
      {"avc1.76001E", true, H264PROFILE_MULTIVIEWHIGH, 30},
      {"avc1.64001", false, VIDEO_CODEC_PROFILE_UNKNOWN, 0},
      {"avc1.6400281", false, VIDEO_CODEC_PROFILE_UNKNOWN, 0},
      {"avc2.640028", false, VIDEO_CODEC_PROFILE_UNKNOWN, 0},
      {"AVC1.640028", false, VIDEO_CODEC_PROFILE_UNKNOWN, 0},
      {"avc1.640328", false, VIDEO_CODEC_PROFILE_UNKNOWN, 0},
      {"avc1.64002G", false, VIDEO_CODEC_PROFILE_UNKNOWN, 0},
      {"avc1.FF0028", false, VIDEO_CODEC_PROFILE_UNKNOWN, 0},
  };
  for (const Case& c : cases) {
    VideoCodecProfile profile = VIDEO_CODEC_PROFILE_UNKNOWN;
    uint8_t level = 0;
    EXPECT_EQ(ParseAVCCodecId(c.id, &profile, &level), c.ok) << c.id;
    // The outputs are compared only for accepted ids, so the test leaves open what a rejected id
    // stores in them.
    if (c.ok) {
      EXPECT_EQ(profile, c.profile) << c.id;
      EXPECT_EQ(level, c.level) << c.id;
    }
  }
  // Both output pointers are optional, so a caller can use the parser purely as a validity check.
  EXPECT_TRUE(ParseAVCCodecId("avc1.42E01E", nullptr, nullptr));
}

// Codec names are coarser than the enumerations: a specific PCM variant is reported simply as
// "pcm".
TEST(CodecNamesTest, NamesAndProfileCodecs) {
  EXPECT_EQ(GetCodecName(AUDIO_CODEC_PCM_S24BE), "pcm");
  EXPECT_EQ(GetCodecName(AUDIO_CODEC_AC3), "ac3");
  EXPECT_EQ(GetCodecName(VIDEO_CODEC_MPEG2), "mpeg2video");
  EXPECT_EQ(GetCodecName(VIDEO_CODEC_HEVC), "hevc");
  EXPECT_EQ(GetProfileName(H264PROFILE_HIGH422PROFILE), "h264 high 4:2:2");
  EXPECT_EQ(GetProfileName(VIDEO_CODEC_PROFILE_UNKNOWN), "unknown");
  EXPECT_EQ(VideoCodecProfileToVideoCodec(H264PROFILE_MULTIVIEWHIGH), VIDEO_CODEC_H264);
  EXPECT_EQ(VideoCodecProfileToVideoCodec(VP8PROFILE_ANY), VIDEO_CODEC_VP8);
  EXPECT_EQ(VideoCodecProfileToVideoCodec(VP9PROFILE_PROFILE3), VIDEO_CODEC_VP9);
  EXPECT_EQ(VideoCodecProfileToVideoCodec(VIDEO_CODEC_PROFILE_UNKNOWN), VIDEO_CODEC_UNKNOWN);
}

TEST(ChannelLayoutTest, CountsOrdersAndGuesses) {
  EXPECT_EQ(GuessChannelLayout(7), CHANNEL_LAYOUT_6_1);
  EXPECT_EQ(GuessChannelLayout(9), CHANNEL_LAYOUT_UNSUPPORTED);
  EXPECT_EQ(GuessChannelLayout(0), CHANNEL_LAYOUT_UNSUPPORTED);
  EXPECT_EQ(GuessChannelLayout(16), CHANNEL_LAYOUT_AMBISONICS_3RD_ORDER);
  EXPECT_EQ(ChannelOrder(CHANNEL_LAYOUT_5_1, SIDE_LEFT), 4);
  EXPECT_EQ(ChannelOrder(CHANNEL_LAYOUT_STEREO, CENTER), -1);
  EXPECT_EQ(ChannelOrder(CHANNEL_LAYOUT_6_1_FRONT, LFE), 6);
  EXPECT_EQ(ChannelOrder(CHANNEL_LAYOUT_AMBISONICS_1ST_ORDER, LEFT), -1);
  EXPECT_STREQ(ChannelLayoutToString(CHANNEL_LAYOUT_2_2), "QUAD_SIDE");
  EXPECT_STREQ(ChannelLayoutToString(CHANNEL_LAYOUT_AMBISONICS_1ST_ORDER), "1st order ambisonics");

  // Every layout lists as many named channels as it counts (ambisonics and
  // the count-free layouts aside).
  for (int l = CHANNEL_LAYOUT_NONE; l <= CHANNEL_LAYOUT_MAX; ++l) {
    // For 5.1 the inner loop finds six channels, matching its count of 6. ChannelOrder returns one
    // index per channel, so a channel listed twice in a row would be counted once and show up as a
    // mismatch.
    const ChannelLayout layout = static_cast<ChannelLayout>(l);
    int named = 0;
    for (int c = LEFT; c <= CHANNELS_MAX; ++c) {
      if (ChannelOrder(layout, static_cast<Channels>(c)) >= 0) ++named;
    }
    if (layout == CHANNEL_LAYOUT_AMBISONICS_1ST_ORDER || layout == CHANNEL_LAYOUT_AMBISONICS_3RD_ORDER) {
      EXPECT_EQ(named, 0);
    } else {
      EXPECT_EQ(named, ChannelLayoutToChannelCount(layout)) << ChannelLayoutToString(layout);
    }
  }
}

TEST(SampleFormatTest, Table) {
  // S24 samples occupy four bytes each, not three, so buffer sizes must not be computed from the
  // bit depth.
  EXPECT_EQ(SampleFormatToBytesPerChannel(SAMPLE_FORMAT_S24), 4);
  EXPECT_EQ(SampleFormatToBytesPerChannel(SAMPLE_FORMAT_PLANAR_S16), 2);
  EXPECT_STREQ(SampleFormatToString(SAMPLE_FORMAT_U8), "Unsigned 8-bit with bias of 128");
  EXPECT_TRUE(IsPlanar(SAMPLE_FORMAT_PLANAR_S32));
  EXPECT_FALSE(IsInterleaved(SAMPLE_FORMAT_PLANAR_S32));
  EXPECT_TRUE(IsInterleaved(SAMPLE_FORMAT_F32));
  // UNKNOWN is neither planar nor interleaved, so one predicate is not the negation of the other.
  EXPECT_FALSE(IsPlanar(SAMPLE_FORMAT_UNKNOWN));
  EXPECT_FALSE(IsInterleaved(SAMPLE_FORMAT_UNKNOWN));
}

// The logger calls exit(-1), which the parent process sees as code 255. Layout 34 is the first
// value past CHANNEL_LAYOUT_MAX, which is 33.
TEST(SampleFormatDeathTest, UnknownValueIsAProgrammingError) {
  EXPECT_EXIT(SampleFormatToString(static_cast<SampleFormat>(9)), testing::ExitedWithCode(255),
              "NOTREACHED.*Invalid sample format provided: 9");
  EXPECT_EXIT(ChannelLayoutToString(static_cast<ChannelLayout>(34)), testing::ExitedWithCode(255),
              "NOTREACHED.*Invalid channel layout provided: 34");
  EXPECT_EXIT(VideoPixelFormatToString(static_cast<VideoPixelFormat>(22)),
              testing::ExitedWithCode(255), "NOTREACHED.*Invalid VideoPixelFormat provided: 22");
}

TEST(PixelFormatTest, PlanarAndOpaque) {
  EXPECT_EQ(VideoPixelFormatToString(PIXEL_FORMAT_YUV444P10), "PIXEL_FORMAT_YUV444P10");
  // The sweep runs past both ends of the planar ranges, 1 to 7 and 15 to 21, so values such as -1
  // and 23 must yield false rather than end the process.
  for (int f = -1; f <= 23; ++f) {
    const VideoPixelFormat format = static_cast<VideoPixelFormat>(f);
    EXPECT_EQ(IsYuvPlanar(format), (f >= 1 && f <= 7) || (f >= 15 && f <= 21)) << f;
  }
  EXPECT_TRUE(IsOpaque(PIXEL_FORMAT_UNKNOWN));
  EXPECT_TRUE(IsOpaque(PIXEL_FORMAT_I420));
  EXPECT_FALSE(IsOpaque(PIXEL_FORMAT_YV12A));
  EXPECT_FALSE(IsOpaque(PIXEL_FORMAT_ARGB));
  EXPECT_FALSE(IsOpaque(PIXEL_FORMAT_RGB32));
  EXPECT_TRUE(IsOpaque(PIXEL_FORMAT_XRGB));
  // A value without a known alpha channel counts as opaque, including UNKNOWN and this one, which
  // VideoPixelFormatToString refuses.
  EXPECT_FALSE(IsOpaque(static_cast<VideoPixelFormat>(22)));
}

}  // namespace
}  // namespace media
