/*
 * Fills, validates, compares and prints the decoding parameters of an audio track. Initialize
 * stores whatever it is given without judging it, so a caller has to ask IsValidConfig before
 * relying on the values. The sizes per channel and per frame are derived there and are not passed
 * in.
 */
#include "media/base/audio_decoder_config.h"

#include <sstream>

namespace media {

std::vector<uint8_t> EmptyExtraData() { return std::vector<uint8_t>(); }

AudioDecoderConfig::AudioDecoderConfig() = default;

AudioDecoderConfig::AudioDecoderConfig(AudioCodec codec, SampleFormat sample_format,
                                       ChannelLayout channel_layout, int samples_per_second,
                                       const std::vector<uint8_t>& extra_data,
                                       const EncryptionScheme& encryption_scheme) {
  // This constructor has no parameters for seek preroll and codec delay, so both become 0; a track
  // that needs them has to go through Initialize.
  Initialize(codec, sample_format, channel_layout, samples_per_second, extra_data,
             encryption_scheme, 0, 0);
}

AudioDecoderConfig::~AudioDecoderConfig() = default;

void AudioDecoderConfig::Initialize(AudioCodec codec, SampleFormat sample_format,
                                    ChannelLayout channel_layout, int samples_per_second,
                                    const std::vector<uint8_t>& extra_data,
                                    const EncryptionScheme& encryption_scheme,
                                    TimeDelta seek_preroll, int codec_delay) {
  codec_ = codec;
  channel_layout_ = channel_layout;
  samples_per_second_ = samples_per_second;
  sample_format_ = sample_format;
  bytes_per_channel_ = SampleFormatToBytesPerChannel(sample_format);
  extra_data_ = extra_data;
  encryption_scheme_ = encryption_scheme;
  seek_preroll_ = seek_preroll;
  codec_delay_ = codec_delay;
  // Uses bytes_per_channel_, so it has to follow that assignment. Two channels of 4 bytes each
  // give 8 bytes per frame.
  bytes_per_frame_ = ChannelLayoutToChannelCount(channel_layout) * bytes_per_channel_;
}

bool AudioDecoderConfig::IsValidConfig() const {
  // Both upper bounds are inclusive: 4 bytes per channel and 384000 samples per second still pass.
  // Extra data and encryption are not examined, so a config can be valid with either one empty or
  // unset.
  return codec_ != AUDIO_CODEC_UNKNOWN && channel_layout_ != CHANNEL_LAYOUT_UNSUPPORTED &&
         bytes_per_channel_ > 0 && bytes_per_channel_ <= 4 && samples_per_second_ > 0 &&
         samples_per_second_ <= 384000 && sample_format_ != SAMPLE_FORMAT_UNKNOWN &&
         seek_preroll_ >= 0 && codec_delay_ >= 0;
}

// bytes_per_frame_ is left out because it follows from the channel layout and the bytes per
// channel, which are both compared.
bool AudioDecoderConfig::Matches(const AudioDecoderConfig& config) const {
  return codec_ == config.codec_ && bytes_per_channel_ == config.bytes_per_channel_ &&
         channel_layout_ == config.channel_layout_ &&
         samples_per_second_ == config.samples_per_second_ &&
         extra_data_ == config.extra_data_ &&
         encryption_scheme_.Matches(config.encryption_scheme_) &&
         sample_format_ == config.sample_format_ && seek_preroll_ == config.seek_preroll_ &&
         codec_delay_ == config.codec_delay_;
}

std::string AudioDecoderConfig::AsHumanReadableString() const {
  std::ostringstream s;
  // Layout and sample format appear as their enumerator numbers. The preroll is divided by 1000 to
  // print milliseconds, so 80000 appears as 80ms, while the codec delay is printed unscaled. Of
  // the extra data only its presence is shown.
  s << "codec: " << GetCodecName(codec_) << " bytes_per_channel: " << bytes_per_channel_
    << " channel_layout: " << static_cast<int>(channel_layout_)
    << " samples_per_second: " << samples_per_second_
    << " sample_format: " << static_cast<int>(sample_format_)
    << " bytes_per_frame: " << bytes_per_frame_ << " seek_preroll: " << seek_preroll_ / 1000
    << "ms"
    << " codec_delay: " << codec_delay_
    << " has extra data? " << (extra_data_.empty() ? "false" : "true")
    << " encrypted? " << (is_encrypted() ? "true" : "false");
  return s.str();
}

}  // namespace media
