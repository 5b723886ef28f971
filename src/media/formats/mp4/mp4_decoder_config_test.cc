/*
 * Checks how parsed sample entries and track records become decoder settings, mostly through
 * tables of cases. The spherical and audio cases build raw stsd bytes, run them through ParseBox
 * and hand the resulting entry to MP4DecoderConfig, so box parsing is exercised on the way; the
 * pixel-aspect and unsupported-format cases fill the entry by hand. Table rows that expect failure
 * compare the output with default values, which pins down that a refused call leaves its output
 * alone.
 */
#include "media/formats/mp4/mp4_decoder_config.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/formats/mp4/box_test_util.h"
#include "media/formats/mp4/movie_test_util.h"

namespace media {
namespace mp4 {
namespace {

using namespace test;  // NOLINT: box builders
using test::Box;

using Spherical = VideoDecoderConfig::SphericalMetadata;

// The coded size is anamorphic on purpose: 1440x1080 with 4:3 pixels displays as 1920x1080, so the
// aspect test can tell the natural size from the coded one.
VideoSampleEntry H264Entry() {
  VideoSampleEntry entry;
  entry.format = FOURCC_AVC1;
  entry.width = 1440;
  entry.height = 1080;
  entry.video_codec = VIDEO_CODEC_H264;
  entry.video_codec_profile = H264PROFILE_MAIN;
  return entry;
}

// An entry and track with the given spherical boxes.
struct Fixture {
  VideoSampleEntry entry = H264Entry();
  Track track;
};

// An empty argument leaves that box out. st3d and sv3d become siblings inside the avc1 entry,
// after the avcC box, while the version 1 XML goes to the track, the two places
// ParseSphericalMetadata reads from.
Fixture WithBoxes(const Bytes& st3d, const Bytes& sv3d_body, const Bytes& v1_xml) {
  Fixture f;
  Bytes children = Avcc();
  if (!st3d.empty()) children = Concat({children, st3d});
  if (!sv3d_body.empty()) children = Concat({children, Box("sv3d", sv3d_body)});
  SampleDescription description;
  description.type = kVideo;
  EXPECT_TRUE(ParseBox(FullBox("stsd", 0, 0, Concat({Writer().U32(1).bytes(),
                                                     VisualEntry("avc1", children)})),
                       &description));
  // When the stsd yields no entry, the default H264Entry stays in place, so a parse failure is
  // reported by the EXPECT above instead of by an out-of-range index.
  if (!description.video_entries.empty()) f.entry = description.video_entries[0];
  if (!v1_xml.empty()) {
    const Bytes uuid = {0xff, 0xcc, 0x82, 0x63, 0xf8, 0x55, 0x4a, 0x93,
                        0x88, 0x14, 0x58, 0x7a, 0x02, 0x52, 0x1f, 0xdd};
    EXPECT_TRUE(ParseBox(UuidBox(uuid, v1_xml), &f.track.spherical_metadata_v1));
  }
  return f;
}

// The reported stereo mode is the st3d value plus one: 1 gives 2 and 2 gives 3. An sv3d without
// st3d gives 1, and 0 remains where no version 2 metadata was accepted. An st3d of 3 is refused.
TEST(SphericalMetadataTest, VersionTwoWinsAndCarriesTheStereoMode) {
  const Bytes sv3d_body = Box("svhd", Bytes(5, 0));
  // The XML reaches the payload byte for byte, so any short text will do. In the row with both
  // versions, the sv3d body in the payload proves that this text was passed over.
  const Bytes xml = {'<', 'x', '/', '>'};
  struct Case {
    const char* name;
    Bytes st3d;
    Bytes sv3d_body;
    Bytes xml;
    bool ok;
    Spherical::Type type;
    int32_t stereo_mode;
    Bytes payload;
  } cases[] = {
      {"sv3d with st3d 2", FullBox("st3d", 0, 0, {2}), sv3d_body, {}, true, Spherical::V2_BOX, 3,
       sv3d_body},
      {"sv3d without st3d", {}, sv3d_body, {}, true, Spherical::V2_BOX, 1, sv3d_body},
      {"sv3d with st3d 3", FullBox("st3d", 0, 0, {3}), sv3d_body, {}, false, Spherical::NONE, 0,
       {}},
      {"both versions", FullBox("st3d", 0, 0, {1}), sv3d_body, xml, true, Spherical::V2_BOX, 2,
       sv3d_body},
      {"version 1 only", {}, {}, xml, true, Spherical::V1_XML, 0, xml},
      {"neither", {}, {}, {}, true, Spherical::NONE, 0, {}},
  };
  for (const Case& c : cases) {
    Fixture f = WithBoxes(c.st3d, c.sv3d_body, c.xml);
    // Built afresh for each row, so an untouched result shows up as type NONE, stereo mode 0 and
    // an empty payload.
    Spherical metadata;
    EXPECT_EQ(MP4DecoderConfig::ParseSphericalMetadata(f.entry, f.track, &metadata), c.ok)
        << c.name;
    EXPECT_EQ(metadata.type, c.type) << c.name;
    EXPECT_EQ(metadata.stereo_mode, c.stereo_mode) << c.name;
    EXPECT_EQ(metadata.payload, c.payload) << c.name;

    // A bad stereo mode must fail the whole video configuration too, not just the metadata call,
    // hence the same expected result.
    VideoDecoderConfig config;
    EXPECT_EQ(MP4DecoderConfig::ParseVideoDecoderConfig(f.entry, f.track, nullptr, &config), c.ok)
        << c.name;
    if (c.ok) {
      EXPECT_EQ(config.spherical_metadata().payload, c.payload) << c.name;
    }
  }
}

// The width is scaled by h/v: 1440 * 4 / 3 = 1920 and 1440 * 3 / 2 = 2160. With square pixels the
// track header's size is used, but only if both sides are nonzero; 1920x0 falls back to the coded
// size. A zero v_spacing, or a spacing whose result does not fit 32 signed bits, gives 0x0 while
// the call still succeeds.
TEST(VideoDecoderConfigTest, NaturalSizeFromPixelAspect) {
  struct Case {
    uint32_t h, v;
    uint32_t track_width, track_height;
    VideoDecoderConfig::Size natural;
  } cases[] = {
      {4, 3, 0, 0, {1920, 1080}},
      {1, 1, 0, 0, {1440, 1080}},
      {1, 1, 1920, 1080, {1920, 1080}},
      {1, 1, 1920, 0, {1440, 1080}},
      {1, 0, 0, 0, {0, 0}},
      {0x80000000u, 1, 0, 0, {0, 0}},
      {0x7FFFFFFF, 1, 0, 0, {0, 0}},
      {3, 2, 0, 0, {2160, 1080}},
  };
  for (const Case& c : cases) {
    VideoSampleEntry entry = H264Entry();
    entry.pixel_aspect.h_spacing = c.h;
    entry.pixel_aspect.v_spacing = c.v;
    Track track;
    track.header.width = c.track_width;
    track.header.height = c.track_height;
    VideoDecoderConfig config;
    ASSERT_TRUE(MP4DecoderConfig::ParseVideoDecoderConfig(entry, track, nullptr, &config));
    EXPECT_EQ(config.natural_size(), c.natural) << c.h << ":" << c.v;
    EXPECT_EQ(config.coded_size(), VideoDecoderConfig::Size(1440, 1080));
    EXPECT_EQ(config.codec(), VIDEO_CODEC_H264);
  }
}

TEST(VideoDecoderConfigTest, UnsupportedFormatIsLogged) {
  VideoSampleEntry entry = H264Entry();
  // Only the format changes; video_codec still says H.264, so the refusal must come from the
  // format. The expected hex in the message is the ASCII of "hvc1".
  entry.format = FOURCC_HVC1;
  auto log = std::make_shared<RecordingMediaLog>();
  VideoDecoderConfig config;
  EXPECT_FALSE(MP4DecoderConfig::ParseVideoDecoderConfig(entry, Track(), log, &config));
  ASSERT_EQ(log->entries.size(), 1u);
  EXPECT_EQ(log->entries[0].second, "Unsupported video format 0x68766331 in stsd box.");
}

// Falls back to a default entry when the box yields none, so the caller always has something to
// pass on.
AudioSampleEntry ParseAudio(const Bytes& entry_box) {
  SampleDescription description;
  description.type = kAudio;
  EXPECT_TRUE(
      ParseBox(FullBox("stsd", 0, 0, Concat({Writer().U32(1).bytes(), entry_box})), &description));
  return description.audio_entries.empty() ? AudioSampleEntry() : description.audio_entries[0];
}

TEST(AudioDecoderConfigTest, CodecsAndRefusals) {
  // Protection records for the encrypted row: original format mp4a, scheme cenc, and a tenc that
  // marks samples as protected, with 8-byte IVs and a 16-byte key id.
  const Bytes sinf = Box("sinf", Concat({Box("frma", Writer().Type("mp4a").bytes()),
                                         FullBox("schm", 0, 0, Writer().Type("cenc").U32(0)
                                                                   .bytes()),
                                         Box("schi", FullBox("tenc", 0, 0,
                                                             Writer().U16(0).U8(1).U8(8)
                                                                 .Append(Bytes(16, 1))
                                                                 .bytes()))}));
  // The lpcm row shows where each value comes from: its rate is the AAC descriptor's 44100, not
  // the entry's 8000, while 8 bits per sample still select U8. Refused rows expect the defaults,
  // and 24-bit AAC is refused without any error message.
  struct Case {
    const char* name;
    Bytes entry;
    bool ok;
    AudioCodec codec;
    SampleFormat format;
    int rate;
    bool encrypted;
    std::string message;
  } cases[] = {
      {"AAC", AudioEntry("mp4a", 2, 16, 44100, Esds(0x40)), true, AUDIO_CODEC_AAC,
       SAMPLE_FORMAT_S16, 44100, false, ""},
      {"encrypted AAC", AudioEntry("enca", 2, 16, 44100, Concat({Esds(0x40), sinf})), true,
       AUDIO_CODEC_AAC, SAMPLE_FORMAT_S16, 44100, true, ""},
      {"sowt PCM", AudioEntry("sowt", 2, 16, 48000, {}), true, AUDIO_CODEC_PCM,
       SAMPLE_FORMAT_S16, 48000, false, ""},
      {"lpcm with AAC descriptor", AudioEntry("lpcm", 2, 8, 8000, Esds(0x40)), true,
       AUDIO_CODEC_AAC, SAMPLE_FORMAT_U8, 44100, false, ""},
      {"object type 0x6B", AudioEntry("mp4a", 2, 16, 44100, Esds(0x6B)), false, AUDIO_CODEC_UNKNOWN,
       SAMPLE_FORMAT_UNKNOWN, 0, false, "Unsupported audio object type 0x6b in esds."},
      {"ac-3", AudioEntry("ac-3", 2, 16, 48000, {}), false, AUDIO_CODEC_UNKNOWN,
       SAMPLE_FORMAT_UNKNOWN, 0, false, "Unsupported audio format 0x61632d33 in stsd box."},
      {"24-bit AAC", AudioEntry("mp4a", 2, 24, 44100, Esds(0x40)), false, AUDIO_CODEC_UNKNOWN,
       SAMPLE_FORMAT_UNKNOWN, 0, false, ""},
  };
  for (const Case& c : cases) {
    const AudioSampleEntry entry = ParseAudio(c.entry);
    auto log = std::make_shared<RecordingMediaLog>();
    AudioDecoderConfig config;
    ASSERT_EQ(MP4DecoderConfig::ParseAudioDecoderConfig(entry, false, log, &config), c.ok)
        << c.name;
    EXPECT_EQ(config.codec(), c.codec) << c.name;
    EXPECT_EQ(config.sample_format(), c.format) << c.name;
    EXPECT_EQ(config.samples_per_second(), c.rate) << c.name;
    EXPECT_EQ(config.is_encrypted(), c.encrypted) << c.name;
    // Entries of other severities are ignored, and the last error wins; an empty string means that
    // none was logged.
    std::string last_error;
    for (const auto& e : log->entries) {
      if (e.first == ErrorLogger::ERROR) last_error = e.second;
    }
    EXPECT_EQ(last_error, c.message) << c.name;
  }
}

}  // namespace
}  // namespace mp4
}  // namespace media
