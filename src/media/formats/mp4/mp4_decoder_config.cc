/*
 * Turns parsed sample entries into the decoder configurations for video and audio. Both parsers
 * first refuse formats they do not support, then derive sizes or sound properties, and call
 * Initialize on the output as their last step, so a refusal leaves the caller's config untouched.
 * The video path also takes in spherical metadata, from the sample entry or else from the track.
 * Both choose between AES-CTR and no encryption by the entry's protection info.
 */
#include "media/formats/mp4/mp4_decoder_config.h"

#include <cmath>

#include "media/base/channel_layout.h"
#include "media/base/encryption_scheme.h"
#include "media/formats/mp4/es_descriptor.h"

namespace media {
namespace mp4 {
namespace {

bool IsEncrypted(const ProtectionSchemeInfo& sinf) {
  // The flag in the track encryption info decides, not the entry's format code.
  return sinf.info.track_encryption.is_encrypted;
}

}  // namespace

bool MP4DecoderConfig::ParseSphericalMetadata(const VideoSampleEntry& entry, const Track& track,
                                              VideoDecoderConfig::SphericalMetadata* metadata) {
  // The sample entry's box takes precedence over the track's XML. With neither present, metadata
  // stays as it came in and the result is still true.
  if (!entry.sv3d.data().empty()) {
    const uint8_t stereo_mode = entry.stereoscopic3d.stereo_mode;
    if (stereo_mode > 2) return false;
    metadata->type = VideoDecoderConfig::SphericalMetadata::V2_BOX;
    // Modes 0, 1 and 2 are stored as 1, 2 and 3, which keeps them apart from the 0 set for the XML
    // form.
    metadata->stereo_mode = stereo_mode + 1;
    metadata->payload = entry.sv3d.data();
    return true;
  }
  if (!track.spherical_metadata_v1.data().empty()) {
    metadata->type = VideoDecoderConfig::SphericalMetadata::V1_XML;
    metadata->stereo_mode = 0;
    metadata->payload = track.spherical_metadata_v1.data();
  }
  return true;
}

bool MP4DecoderConfig::ParseVideoDecoderConfig(const VideoSampleEntry& entry, const Track& track,
                                               std::shared_ptr<MediaLog> media_log,
                                               VideoDecoderConfig* config) {
  if (!entry.IsFormatValid()) {
    MEDIA_LOG(ERROR, media_log) << "Unsupported video format 0x" << std::hex
                                << static_cast<uint32_t>(entry.format) << " in stsd box.";
    return false;
  }
  const VideoDecoderConfig::Size coded_size(entry.width, entry.height);
  const VideoDecoderConfig::Rect visible_rect(0, 0, coded_size.width, coded_size.height);

  VideoDecoderConfig::Size natural_size;
  // The casts make spacings above 2147483647 negative, and the range test below then turns them
  // into a size of 0 × 0.
  const int32_t h_spacing = static_cast<int32_t>(entry.pixel_aspect.h_spacing);
  const int32_t v_spacing = static_cast<int32_t>(entry.pixel_aspect.v_spacing);
  if (h_spacing == 1 && v_spacing == 1) {
    // Square pixels: the track header's display size is used if both sides are non-zero, otherwise
    // the coded size.
    natural_size = track.header.width != 0 && track.header.height != 0
                       ? VideoDecoderConfig::Size(static_cast<int32_t>(track.header.width),
                                                  static_cast<int32_t>(track.header.height))
                       : coded_size;
  } else if (h_spacing < 0 || v_spacing <= 0) {
    natural_size = VideoDecoderConfig::Size(0, 0);
  } else {
    // At most 65535 × 2^31: inside the 32-bit range only for sane ratios.
    const double width =
        std::round(coded_size.width * (static_cast<double>(h_spacing) / v_spacing));
    natural_size = width <= 2147483647.0
                       ? VideoDecoderConfig::Size(static_cast<int32_t>(width), coded_size.height)
                       : VideoDecoderConfig::Size(0, 0);
  }

  VideoDecoderConfig::SphericalMetadata spherical;
  if (!ParseSphericalMetadata(entry, track, &spherical)) return false;

  config->Initialize(entry.video_codec, entry.video_codec_profile, entry.pixel_format,
                     entry.color_space, coded_size, visible_rect, natural_size, entry.extra_data,
                     IsEncrypted(entry.sinf) ? AesCtrEncryptionScheme() : Unencrypted(),
                     spherical);
  return true;
}

bool MP4DecoderConfig::ParseAudioDecoderConfig(const AudioSampleEntry& entry, bool sbr_flag,
                                               std::shared_ptr<MediaLog> media_log,
                                               AudioDecoderConfig* config) {
  AudioDecoderConfig* const audio_config = config;
  MEDIA_CHECK(audio_config);
  FourCC format = entry.format;
  // An encrypted entry hides its real format behind a general code; the protection info holds the
  // original one. The error message still prints the entry's own code.
  if (format == FOURCC_ENCA) format = entry.sinf.format.format;
  if (format != FOURCC_LPCM && format != FOURCC_MP4A && format != FOURCC_SOWT) {
    MEDIA_LOG(ERROR, media_log) << "Unsupported audio format 0x" << std::hex
                                << static_cast<uint32_t>(entry.format) << " in stsd box.";
    return false;
  }

  const uint8_t object_type = entry.esds.object_type;
  AudioCodec codec;
  ChannelLayout channel_layout;
  int samples_per_second;
  std::vector<uint8_t> extra_data;
  // The object type is tested before the format, so an AAC type wins even in a PCM entry. Rate and
  // layout then come from the AAC configuration and sbr_flag, not from the entry's fields.
  if (ESDescriptor::IsAAC(object_type)) {
    codec = AUDIO_CODEC_AAC;
    channel_layout = entry.esds.aac.GetChannelLayout(sbr_flag);
    samples_per_second = entry.esds.aac.GetOutputSamplesPerSecond(sbr_flag);
    extra_data = entry.esds.aac.codec_specific_data();
  } else if (format == FOURCC_SOWT || format == FOURCC_LPCM) {
    codec = AUDIO_CODEC_PCM;
    channel_layout = GuessChannelLayout(entry.channelcount);
    samples_per_second = static_cast<int>(entry.samplerate);
  } else {
    MEDIA_LOG(ERROR, media_log) << "Unsupported audio object type 0x" << std::hex
                                << static_cast<int>(object_type) << " in esds.";
    return false;
  }

  SampleFormat sample_format;
  // This applies to AAC entries too. Other sizes, such as 24 bits, are refused without a log
  // message.
  switch (entry.samplesize) {
    case 8:
      sample_format = SAMPLE_FORMAT_U8;
      break;
    case 16:
      sample_format = SAMPLE_FORMAT_S16;
      break;
    case 32:
      sample_format = SAMPLE_FORMAT_S32;
      break;
    default:
      return false;
  }

  config->Initialize(codec, sample_format, channel_layout, samples_per_second, extra_data,
                     IsEncrypted(entry.sinf) ? AesCtrEncryptionScheme() : Unencrypted(),
                     0, 0);
  return true;
}

}  // namespace mp4
}  // namespace media
