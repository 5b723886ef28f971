/*
 * Decodes an AAC configuration bit by bit and later uses the stored fields to answer rate and
 * layout queries and to build ADTS headers. Parse reads the core fields first, then any extension
 * signalling, and turns indices into rates and a layout only after all bits are read. The skip
 * helpers consume or refuse the part that depends on the object type, so they rely on the profile
 * and channel configuration already being stored. A refused configuration can therefore leave some
 * fields set and others at their earlier values.
 */
#include "media/formats/mp4/aac.h"

#include <algorithm>

namespace media {
namespace mp4 {
namespace {

// Indexed by the 4-bit frequency index. The 13 entries cover 0 to 12; 15 means that a 24-bit rate
// follows in the stream instead.
const int kSampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                            22050, 16000, 12000, 11025, 8000,  7350};
constexpr int kSampleRateCount = sizeof(kSampleRates) / sizeof(kSampleRates[0]);

const ChannelLayout kChannelLayouts[] = {
    CHANNEL_LAYOUT_NONE,     CHANNEL_LAYOUT_MONO, CHANNEL_LAYOUT_STEREO,
    CHANNEL_LAYOUT_SURROUND, CHANNEL_LAYOUT_4_0,  CHANNEL_LAYOUT_5_0_BACK,
    CHANNEL_LAYOUT_5_1_BACK, CHANNEL_LAYOUT_7_1};
constexpr int kChannelLayoutCount = sizeof(kChannelLayouts) / sizeof(kChannelLayouts[0]);

// A 4-bit read yields at most 15, so this value cannot be mistaken for an index that was read.
constexpr uint8_t kNoExtension = 0xFF;
// The ADTS frame length field has 13 bits and counts the header too, so the largest frame is 8191
// bytes.
constexpr int kMaxAdtsFrameLength = (1 << 13) - 1;
constexpr int kAdtsHeaderSize = 7;

}  // namespace

AAC::AAC() = default;
AAC::AAC(const AAC& other) = default;
AAC& AAC::operator=(const AAC& other) = default;
AAC::~AAC() = default;

bool AAC::Parse(const std::vector<uint8_t>& data, const std::shared_ptr<MediaLog>& media_log) {
  // Stored before any check, so the raw bytes are available even when the configuration is
  // refused.
  codec_specific_data_ = data;
  if (data.empty()) return false;

  // The cap keeps the narrowing to int from overflowing on a huge input.
  BitReader reader(data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 28)));
  uint8_t extension_type = 0;
  bool ps_present = false;
  uint8_t extension_frequency_index = kNoExtension;

  // Zero marks a rate as not coded explicitly, which the table lookups below test for. Without
  // this reset a second Parse would keep the old rates.
  frequency_ = 0;
  extension_frequency_ = 0;

  if (!reader.ReadBits(5, &profile_) || !reader.ReadBits(4, &frequency_index_)) return false;
  if (frequency_index_ == 0xf && !reader.ReadBits(24, &frequency_)) return false;
  if (!reader.ReadBits(4, &channel_config_)) return false;

  // Explicit hierarchical signalling of SBR or PS.
  if (profile_ == 5 || profile_ == 29) {
    ps_present = (profile_ == 29);
    extension_type = 5;
    sbr_signaled_ = true;
    if (!reader.ReadBits(4, &extension_frequency_index)) return false;
    if (extension_frequency_index == 0xf && !reader.ReadBits(24, &extension_frequency_)) {
      return false;
    }
    // The first object type only announced the extension. This read replaces it with the core
    // codec's type, which the skip helpers and the final check go by.
    if (!reader.ReadBits(5, &profile_)) return false;
  }

  if (!SkipDecoderGASpecificConfig(&reader)) return false;
  if (!SkipErrorSpecificConfig()) return false;

  // Backward-compatible SBR and PS signalling after the core configuration.
  if (extension_type != 5 && reader.bits_available() >= 16) {
    uint16_t sync_extension_type;
    uint8_t sync_extension_object_type;
    // Other bits here are not an error: the core configuration then stands alone. Once the marker
    // and type 5 have matched, running out of bits makes the parse fail.
    if (reader.ReadBits(11, &sync_extension_type) && sync_extension_type == 0x2b7) {
      if (reader.ReadBits(5, &sync_extension_object_type) && sync_extension_object_type == 5) {
        if (!reader.ReadFlag(&sbr_signaled_)) return false;
        if (sbr_signaled_) {
          if (!reader.ReadBits(4, &extension_frequency_index)) return false;
          if (extension_frequency_index == 0xf &&
              !reader.ReadBits(24, &extension_frequency_)) {
            return false;
          }
          // The PS marker takes 11 bits and its flag one more. A shorter tail, such as the padding
          // of the last byte, is left unread.
          if (reader.bits_available() >= 12) {
            if (!reader.ReadBits(11, &sync_extension_type)) return false;
            if (sync_extension_type == 0x548 && !reader.ReadFlag(&ps_present)) return false;
          }
        }
      }
    }
  }

  if (frequency_ == 0) {
    // Indices 13 and 14 have no table entry. Index 15 gets here only when its explicit 24-bit rate
    // was 0, and is refused as well.
    if (frequency_index_ >= kSampleRateCount) {
      MEDIA_LOG(ERROR, media_log)
          << "Sampling Frequency Index(0x" << std::hex << static_cast<int>(frequency_index_)
          << ") is not supported. Please see ISO 14496-3:2005 Table 1.16 "
          << "for supported Sampling Frequencies.";
      return false;
    }
    frequency_ = kSampleRates[frequency_index_];
  }

  // Without the second test, a stream with no extension would be refused for an index of 0xFF.
  if (extension_frequency_ == 0 && extension_frequency_index != kNoExtension) {
    if (extension_frequency_index >= kSampleRateCount) {
      MEDIA_LOG(ERROR, media_log)
          << "Extension Sampling Frequency Index(0x" << std::hex
          << static_cast<int>(extension_frequency_index)
          << ") is not supported. Please see ISO 14496-3:2005 Table 1.16 "
          << "for supported Sampling Frequencies.";
      return false;
    }
    extension_frequency_ = kSampleRates[extension_frequency_index];
  }

  // Parametric stereo rebuilds two channels from a mono core. Only the layout changes; the channel
  // configuration stays 1, as the ADTS header needs the core's value.
  if (ps_present && channel_config_ == 1) {
    channel_layout_ = CHANNEL_LAYOUT_STEREO;
  } else {
    if (channel_config_ >= kChannelLayoutCount) {
      MEDIA_LOG(ERROR, media_log)
          << "Channel Configuration(" << static_cast<int>(channel_config_)
          << ") is not supported. Please see ISO 14496-3:2005 Table 1.17 "
          << "for supported Channel Configurations.";
      return false;
    }
    channel_layout_ = kChannelLayouts[channel_config_];
  }

  // Object types 6 and 7 pass both skip helpers and are refused only here, after the rates and
  // layout have been stored.
  if (profile_ >= 1 && profile_ <= 4) {
    MEDIA_LOG(INFO, media_log) << "Audio codec: mp4a.40." << static_cast<int>(profile_)
                               << ". Sampling frequency: " << frequency_ << "Hz"
                               << ". Sampling frequency(Extension): " << extension_frequency_
                               << "Hz"
                               << ". Channel layout: " << static_cast<int>(channel_layout_)
                               << ".";
    return true;
  }
  MEDIA_LOG(ERROR, media_log) << "Audio codec(mp4a.40." << static_cast<int>(profile_)
                              << ") is not supported. Please see ISO 14496-3:2005 Table 1.3 "
                              << "for Audio Profile Definitions.";
  return false;
}

int AAC::GetOutputSamplesPerSecond(bool sbr_in_mimetype) const {
  // A rate given by the configuration wins over the codec string. Otherwise 24000 with SBR gives
  // 48000, and 44100 gives min(88200, 48000) = 48000.
  if (extension_frequency_ > 0) return extension_frequency_;
  if (!sbr_in_mimetype) return frequency_;
  // Implicit SBR doubles the rate, but never above the highest rate SBR allows.
  return std::min(2 * frequency_, 48000);
}

ChannelLayout AAC::GetChannelLayout(bool sbr_in_mimetype) const {
  // Implicit parametric stereo turns a mono core into stereo output.
  if (sbr_in_mimetype && channel_config_ == 1) return CHANNEL_LAYOUT_STEREO;
  return channel_layout_;
}

bool AAC::ConvertEsdsToADTS(std::vector<uint8_t>* buffer) const {
  const size_t size = buffer->size();
  // The largest payload is 8191 - 7 = 8184 bytes; a longer one would overflow the 13-bit length
  // field.
  if (size > static_cast<size_t>(kMaxAdtsFrameLength - kAdtsHeaderSize)) return false;
  const int frame_length = static_cast<int>(size) + kAdtsHeaderSize;
  uint8_t header[kAdtsHeaderSize];
  header[0] = 0xff;
  // The low half completes the 12-bit sync word; the rest says MPEG-4, layer 0 and no CRC, which
  // is why the header is 7 bytes long.
  header[1] = 0xf1;
  // Unsigned: an unparsed configuration (object type 0) wraps instead of
  // shifting a negative value.
  header[2] = static_cast<uint8_t>((static_cast<unsigned>(profile_ - 1) << 6) +
                                   (frequency_index_ << 2u) + (channel_config_ >> 2));
  // The frame length is spread over three bytes as 2, 8 and 3 bits. A 100-byte frame has length
  // 107: 0 here, 107 >> 3 = 13 in the next byte, and 3 in the top bits of the one after.
  header[3] = static_cast<uint8_t>(((channel_config_ & 0x3) << 6) + (frame_length >> 11));
  header[4] = static_cast<uint8_t>((frame_length & 0x7ff) >> 3);
  // The low five bits here and the top six of the next byte form a buffer fullness of all ones,
  // used for variable rate. The last two bits, 0, mean one raw data block.
  header[5] = static_cast<uint8_t>(((frame_length & 7) << 5) | 0x1f);
  header[6] = 0xfc;
  buffer->insert(buffer->begin(), header, header + kAdtsHeaderSize);
  return true;
}

bool AAC::SkipDecoderGASpecificConfig(BitReader* bit_reader) const {
  switch (profile_) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 6:
    case 7:
    case 17:
    case 19:
    case 20:
    case 21:
    case 22:
    case 23:
      return SkipGASpecificConfig(bit_reader);
    default:
      return false;
  }
}

// Reads no bits: it refuses the error resilient types outright, as their extra configuration is
// not parsed. Types 24 to 27 have already failed in the helper that runs before it.
bool AAC::SkipErrorSpecificConfig() const {
  switch (profile_) {
    case 17:
    case 19:
    case 20:
    case 21:
    case 22:
    case 23:
    case 24:
    case 25:
    case 26:
    case 27:
      return false;
    default:
      return true;
  }
}

bool AAC::SkipGASpecificConfig(BitReader* bit_reader) const {
  // Fewer than three bits cannot hold the three flags, so the section counts as absent. This
  // return comes before the channel configuration check, so configuration 0 is accepted on this
  // path.
  if (bit_reader->bits_available() < 3) return true;
  uint8_t extension_flag = 0;
  uint8_t depends_on_core_coder;
  uint16_t dummy;
  if (!bit_reader->ReadBits(1, &dummy) || !bit_reader->ReadBits(1, &depends_on_core_coder)) {
    return false;
  }
  if (depends_on_core_coder == 1 && !bit_reader->ReadBits(14, &dummy)) return false;
  if (!bit_reader->ReadBits(1, &extension_flag)) return false;
  // A program configuration element is not supported.
  if (channel_config_ == 0) return false;
  // The layer number exists only for the scalable types. The reads must follow this order, since
  // each optional field shifts the position of those after it.
  if ((profile_ == 6 || profile_ == 20) && !bit_reader->ReadBits(3, &dummy)) return false;
  if (extension_flag) {
    if (profile_ == 22) {
      if (!bit_reader->ReadBits(5, &dummy) || !bit_reader->ReadBits(11, &dummy)) return false;
    }
    if (profile_ == 17 || profile_ == 19 || profile_ == 20 || profile_ == 23) {
      if (!bit_reader->ReadBits(3, &dummy)) return false;
    }
    if (!bit_reader->ReadBits(1, &dummy)) return false;
  }
  return true;
}

}  // namespace mp4
}  // namespace media
