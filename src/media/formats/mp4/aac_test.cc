/*
 * Builds configurations bit by bit and checks what the parser stores, logs and derives from them.
 * The tables mix accepted and refused inputs, and refused rows also pin which fields were already
 * set when parsing stopped. The last two tests cover the ADTS header at its limits: an object that
 * never parsed anything, and the longest frame that fits.
 */
#include "media/formats/mp4/aac.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/formats/mp4/box_test_util.h"

namespace media {
namespace mp4 {
namespace {

using Bytes = std::vector<uint8_t>;

// Packs (value, bit count) fields most significant bit first, zero-padded.
Bytes Bits(std::initializer_list<std::pair<uint32_t, int>> fields) {
  Bytes out;
  int used = 0;
  for (const auto& f : fields) {
    for (int i = f.second - 1; i >= 0; --i) {
      if (used % 8 == 0) out.push_back(0);
      // Bit i of the value lands in the highest free bit of the last byte. The fields {5, 5} and
      // {6, 4} give 00101 0110, stored as 0x2B 0x00.
      out.back() |= static_cast<uint8_t>(((f.first >> i) & 1) << (7 - used % 8));
      ++used;
    }
  }
  return out;
}

TEST(AACTest, ParsesConfigurations) {
  // The bytes 0x12 0x10 read as 00010 0100 0010 000: object type 2, frequency index 4, channel
  // configuration 2 and three clear flags.
  struct Case {
    const char* name;
    Bytes config;
    bool ok;
    // In a refused row this shows how far parsing got. Channel configuration 8 fails after the
    // rate lookup and leaves 44100, while the program config element fails in the skip helper
    // before it and leaves 0.
    int frequency;
    int extension_frequency;
    ChannelLayout layout;
    uint8_t profile;
  } cases[] = {
      {"LC 44.1k stereo", {0x12, 0x10}, true, 44100, 0, CHANNEL_LAYOUT_STEREO, 2},
      {"explicit SBR", Bits({{5, 5}, {6, 4}, {2, 4}, {3, 4}, {2, 5}, {0, 3}}), true, 24000, 48000,
       CHANNEL_LAYOUT_STEREO, 2},
      {"explicit PS on mono", Bits({{29, 5}, {6, 4}, {1, 4}, {3, 4}, {2, 5}, {0, 3}}), true,
       24000, 48000, CHANNEL_LAYOUT_STEREO, 2},
      {"explicit 24-bit frequency", Bits({{2, 5}, {15, 4}, {22050, 24}, {1, 4}, {0, 3}}), true,
       22050, 0, CHANNEL_LAYOUT_MONO, 2},
      {"backward-compatible SBR",
       Bits({{2, 5}, {6, 4}, {2, 4}, {0, 3}, {0x2b7, 11}, {5, 5}, {1, 1}, {3, 4}}), true, 24000,
       48000, CHANNEL_LAYOUT_STEREO, 2},
      {"frequency index 13", Bits({{2, 5}, {13, 4}, {2, 4}, {0, 3}}), false, 0, 0,
       CHANNEL_LAYOUT_UNSUPPORTED, 2},
      {"channel configuration 8", Bits({{2, 5}, {4, 4}, {8, 4}, {0, 3}}), false, 44100, 0,
       CHANNEL_LAYOUT_UNSUPPORTED, 2},
      {"program config element", Bits({{2, 5}, {4, 4}, {0, 4}, {0, 3}}), false, 0, 0,
       CHANNEL_LAYOUT_UNSUPPORTED, 2},
      {"no room for GASpecificConfig", Bits({{5, 5}, {4, 4}, {0, 4}, {3, 4}, {2, 5}}), true,
       44100, 48000, CHANNEL_LAYOUT_NONE, 2},
      {"object type 6", Bits({{6, 5}, {4, 4}, {2, 4}, {0, 3}, {0, 3}}), false, 44100, 0,
       CHANNEL_LAYOUT_STEREO, 6},
      {"error resilient", Bits({{17, 5}, {4, 4}, {2, 4}, {0, 3}}), false, 0, 0,
       CHANNEL_LAYOUT_UNSUPPORTED, 17},
      {"empty", {}, false, 0, 0, CHANNEL_LAYOUT_UNSUPPORTED, 0},
  };
  for (const Case& c : cases) {
    // A new object for each row, because fields that a failed parse does not reach keep their
    // former values.
    AAC aac;
    EXPECT_EQ(aac.Parse(c.config, std::make_shared<MediaLog>()), c.ok) << c.name;
    EXPECT_EQ(aac.frequency(), c.frequency) << c.name;
    EXPECT_EQ(aac.extension_frequency(), c.extension_frequency) << c.name;
    EXPECT_EQ(aac.channel_layout(), c.layout) << c.name;
    EXPECT_EQ(aac.profile(), c.profile) << c.name;
    // Holds for refused and empty rows too, since the bytes are copied before anything is checked.
    EXPECT_EQ(aac.codec_specific_data(), c.config) << c.name;
  }
}

TEST(AACTest, LogsWhyAConfigurationIsRefused) {
  // The hexadecimal and decimal forms are part of the expected text: index 13 prints as 0xd,
  // channel configuration 9 as 9. The last row is a success, which logs its summary as well.
  struct Case {
    Bytes config;
    std::string message;
  } cases[] = {
      {Bits({{2, 5}, {13, 4}, {2, 4}, {0, 3}}),
       "Sampling Frequency Index(0xd) is not supported. Please see ISO 14496-3:2005 Table 1.16 "
       "for supported Sampling Frequencies."},
      {Bits({{5, 5}, {4, 4}, {2, 4}, {14, 4}, {2, 5}, {0, 3}}),
       "Extension Sampling Frequency Index(0xe) is not supported. Please see ISO 14496-3:2005 "
       "Table 1.16 for supported Sampling Frequencies."},
      {Bits({{2, 5}, {4, 4}, {9, 4}, {0, 3}}),
       "Channel Configuration(9) is not supported. Please see ISO 14496-3:2005 Table 1.17 for "
       "supported Channel Configurations."},
      {Bits({{6, 5}, {4, 4}, {2, 4}, {0, 3}, {0, 3}}),
       "Audio codec(mp4a.40.6) is not supported. Please see ISO 14496-3:2005 Table 1.3 for Audio "
       "Profile Definitions."},
      {{0x12, 0x10},
       "Audio codec: mp4a.40.2. Sampling frequency: 44100Hz. Sampling frequency(Extension): 0Hz. "
       "Channel layout: 3."},
  };
  for (const Case& c : cases) {
    auto log = std::make_shared<test::RecordingMediaLog>();
    AAC aac;
    aac.Parse(c.config, log);
    // Stops the test here when nothing was logged, as back() on an empty list is undefined.
    ASSERT_FALSE(log->entries.empty()) << c.message;
    EXPECT_EQ(log->entries.back().second, c.message);
  }
}

TEST(AACTest, OutputRateAndLayoutWithSbrSignalled) {
  // Rows one and two differ only in the flag, which doubles 24000 and turns mono into stereo. Row
  // three doubles 44100 and hits the 48000 cap. Row four gets 48000 from the configuration itself,
  // without the flag.
  struct Case {
    Bytes config;
    bool sbr;
    int rate;
    ChannelLayout layout;
  } cases[] = {
      {Bits({{2, 5}, {6, 4}, {1, 4}, {0, 3}}), true, 48000, CHANNEL_LAYOUT_STEREO},
      {Bits({{2, 5}, {6, 4}, {1, 4}, {0, 3}}), false, 24000, CHANNEL_LAYOUT_MONO},
      {{0x12, 0x10}, true, 48000, CHANNEL_LAYOUT_STEREO},
      {Bits({{5, 5}, {6, 4}, {2, 4}, {3, 4}, {2, 5}, {0, 3}}), false, 48000,
       CHANNEL_LAYOUT_STEREO},
  };
  for (const Case& c : cases) {
    AAC aac;
    ASSERT_TRUE(aac.Parse(c.config, nullptr));
    EXPECT_EQ(aac.GetOutputSamplesPerSecond(c.sbr), c.rate);
    EXPECT_EQ(aac.GetChannelLayout(c.sbr), c.layout);
  }
}

TEST(AACTest, AdtsHeaderOfAnUnparsedConfigurationWraps) {
  std::vector<uint8_t> frame(1, 0x21);
  // 0 - 1 becomes 0xFFFFFFFF as unsigned; shifted left by 6 and cut to a byte it is 0xC0. The zero
  // frequency index and channel configuration add nothing.
  ASSERT_TRUE(AAC().ConvertEsdsToADTS(&frame));
  EXPECT_EQ(frame[2], 0xC0);  // object type 0 - 1 in two bits
}

TEST(AACTest, AdtsHeaderFitsThirteenBitFrameLength) {
  AAC aac;
  ASSERT_TRUE(aac.Parse({0x12, 0x10}, nullptr));
  // 8185 + 7 = 8192 needs a fourteenth bit. The size check after the call proves that the refused
  // buffer was not changed.
  std::vector<uint8_t> too_long(8185, 0x55);
  EXPECT_FALSE(aac.ConvertEsdsToADTS(&too_long));
  EXPECT_EQ(too_long.size(), 8185u);
  // With object type 2, index 4 and two channels, byte 2 is 0x40 + 0x10 = 0x50 and byte 3 is 0x80
  // + (8191 >> 11) = 0x83.
  std::vector<uint8_t> longest(8184, 0x55);
  ASSERT_TRUE(aac.ConvertEsdsToADTS(&longest));
  ASSERT_EQ(longest.size(), 8191u);
  // Frame length 8191 = all thirteen bits set.
  EXPECT_EQ(Bytes(longest.begin(), longest.begin() + 7),
            Bytes({0xFF, 0xF1, 0x50, 0x83, 0xFF, 0xFF, 0xFC}));
}

}  // namespace
}  // namespace mp4
}  // namespace media
