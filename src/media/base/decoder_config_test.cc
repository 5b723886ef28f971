/*
 * Exercises the audio and video decoder configurations: the sizes they derive, which parameters
 * they accept, what counts as a match and how they print. Validity is queried after construction
 * or Initialize, so a bad parameter yields a config that reports itself invalid rather than a
 * failed construction. The video tests share a helper that fixes everything except geometry and
 * pixel format.
 */
#include <gtest/gtest.h>

#include "media/base/audio_decoder_config.h"
#include "media/base/video_decoder_config.h"

namespace media {
namespace {

using Size = VideoDecoderConfig::Size;
using Rect = VideoDecoderConfig::Rect;

TEST(AudioDecoderConfigTest, DerivesSizesAndValidates) {
  AudioDecoderConfig config(AUDIO_CODEC_AAC, SAMPLE_FORMAT_PLANAR_F32, CHANNEL_LAYOUT_5_1, 48000,
                            EmptyExtraData(), Unencrypted());
  EXPECT_EQ(config.bytes_per_channel(), 4);
  // A 5.1 layout has six channels, and six times four bytes makes 24 per frame, even though the
  // format is planar.
  EXPECT_EQ(config.bytes_per_frame(), 24);
  EXPECT_TRUE(config.IsValidConfig());

  // Differs from the valid config above only in its rate, so the rate alone causes the rejection.
  AudioDecoderConfig too_fast(AUDIO_CODEC_AAC, SAMPLE_FORMAT_PLANAR_F32, CHANNEL_LAYOUT_5_1,
                              384001, EmptyExtraData(), Unencrypted());
  EXPECT_FALSE(too_fast.IsValidConfig());
  EXPECT_FALSE(AudioDecoderConfig().IsValidConfig());
  EXPECT_EQ(AudioDecoderConfig().channel_layout(), CHANNEL_LAYOUT_UNSUPPORTED);

  AudioDecoderConfig negative_preroll;
  negative_preroll.Initialize(AUDIO_CODEC_OPUS, SAMPLE_FORMAT_F32, CHANNEL_LAYOUT_STEREO, 48000,
                              EmptyExtraData(), Unencrypted(), -1, 0);
  EXPECT_FALSE(negative_preroll.IsValidConfig());
}

TEST(AudioDecoderConfigTest, MatchesAndPrints) {
  AudioDecoderConfig a;
  a.Initialize(AUDIO_CODEC_OPUS, SAMPLE_FORMAT_F32, CHANNEL_LAYOUT_STEREO, 48000, {1, 2},
               AesCtrEncryptionScheme(), 80999, 312);
  AudioDecoderConfig b = a;
  EXPECT_TRUE(a.Matches(b));
  // Repeats a's parameters except for the encryption scheme, showing that this field alone breaks
  // the match.
  b.Initialize(AUDIO_CODEC_OPUS, SAMPLE_FORMAT_F32, CHANNEL_LAYOUT_STEREO, 48000, {1, 2},
               Unencrypted(), 80999, 312);
  EXPECT_FALSE(a.Matches(b));
  // The preroll of 80999 microseconds prints as 80ms because the fraction is cut, not rounded.
  // Layout and sample format print as enumeration numbers, and a frame is two channels of four
  // bytes.
  EXPECT_EQ(a.AsHumanReadableString(),
            "codec: opus bytes_per_channel: 4 channel_layout: 3 samples_per_second: 48000 "
            "sample_format: 4 bytes_per_frame: 8 seek_preroll: 80ms codec_delay: 312 "
            "has extra data? true encrypted? true");
}

VideoDecoderConfig Video(Size coded, Rect visible, Size natural,
                         VideoPixelFormat format = PIXEL_FORMAT_I420) {
  return VideoDecoderConfig(VIDEO_CODEC_H264, H264PROFILE_HIGH, format, 0, coded, visible,
                            natural, EmptyExtraData(), Unencrypted(),
                            VideoDecoderConfig::SphericalMetadata());
}

// The first case is the valid baseline: 1088 coded rows with 1080 visible. Showing 1089 rows
// exceeds the coded height. A side of 32768 is refused, and 32767 by 32767 is refused for its area
// of 1073676289 although that still fits an int. In OverflowingRect, 2147483600 + 100 exceeds the
// int maximum of 2147483647, so the right edge must not be allowed to wrap and pass as small.
TEST(VideoDecoderConfigTest, Validity) {
  struct Case {
    const char* name;
    VideoDecoderConfig config;
    bool valid;
  } cases[] = {
      {"Hd", Video({1920, 1088}, {0, 0, 1920, 1080}, {1920, 1080}), true},
      {"VisibleTooTall", Video({1920, 1088}, {0, 0, 1920, 1089}, {1920, 1080}), false},
      {"NaturalTooWide", Video({1920, 1088}, {0, 0, 1920, 1080}, {32768, 1}), false},
      {"CanvasTooLarge", Video({32767, 32767}, {0, 0, 10, 10}, {10, 10}), false},
      {"NegativeX", Video({100, 100}, {-1, 0, 10, 10}, {10, 10}), false},
      {"EmptyVisible", Video({100, 100}, {0, 0, 0, 0}, {10, 10}), false},
      {"NoFormat", Video({100, 100}, {0, 0, 10, 10}, {10, 10}, PIXEL_FORMAT_UNKNOWN), false},
      {"OverflowingRect", Video({100, 100}, {2147483600, 0, 100, 10}, {10, 10}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.config.IsValidConfig(), c.valid) << c.name;
  EXPECT_FALSE(VideoDecoderConfig().IsValidConfig());
}

// The two configs differ in colour space (0 against 7) and spherical metadata and still match, so
// Matches cannot be used to detect changes in either. The visible rectangle does take part, as the
// last check shows.
TEST(VideoDecoderConfigTest, ColourSpaceAndSphericalMetadataDoNotMatter) {
  VideoDecoderConfig a = Video({64, 64}, {0, 0, 64, 64}, {64, 64});
  VideoDecoderConfig b(VIDEO_CODEC_H264, H264PROFILE_HIGH, PIXEL_FORMAT_I420, 7, {64, 64},
                       {0, 0, 64, 64}, {64, 64}, EmptyExtraData(), Unencrypted(),
                       VideoDecoderConfig::SphericalMetadata(
                           VideoDecoderConfig::SphericalMetadata::V2_BOX, {1, 2, 3}));
  EXPECT_TRUE(a.Matches(b));
  EXPECT_EQ(b.spherical_metadata().payload.size(), 3u);
  EXPECT_EQ(b.spherical_metadata().stereo_mode, 0);
  VideoDecoderConfig c = Video({64, 64}, {0, 0, 64, 32}, {64, 64});
  EXPECT_FALSE(a.Matches(c));
}

TEST(VideoDecoderConfigTest, Prints) {
  EXPECT_EQ(Video({1920, 1088}, {0, 0, 1920, 1080}, {1920, 1080}).AsHumanReadableString(),
            "codec: h264 format: 1 profile: h264 high coded size: [1920,1088] visible rect: "
            "[0,0,1920,1080] natural size: [1920,1080] has extra data? false encrypted? false");
}

TEST(VideoDecoderConfigTest, AreaSaturates) {
  // The true product is 2^32, which would wrap to 0 in 32 bits; the area is held at the int
  // maximum instead, so a huge size cannot look empty.
  EXPECT_EQ(Size(65536, 65536).GetArea(), 2147483647);
  EXPECT_EQ(Size(0, 5).GetArea(), 0);
  EXPECT_EQ(Size(1920, 1080).GetArea(), 2073600);
  EXPECT_TRUE(Rect(1, 2, 3, 4) == Rect(1, 2, 3, 4));
  EXPECT_TRUE(Size(1, 2) != Size(2, 1));
}

}  // namespace
}  // namespace media
