// The decoding parameters of one audio track, as the container describes them.
//
//   media::AudioDecoderConfig config(media::AUDIO_CODEC_AAC, media::SAMPLE_FORMAT_PLANAR_F32,
//                                    media::CHANNEL_LAYOUT_STEREO, 48000, extra_data,
//                                    media::Unencrypted());
//   if (!config.IsValidConfig()) ...
#ifndef MEDIA_BASE_AUDIO_DECODER_CONFIG_H_
#define MEDIA_BASE_AUDIO_DECODER_CONFIG_H_

#include <cstdint>
#include <string>
#include <vector>

#include "media/base/audio_codecs.h"
#include "media/base/channel_layout.h"
#include "media/base/encryption_scheme.h"
#include "media/base/sample_format.h"
#include "media/base/timestamp.h"

namespace media {

// An empty codec-specific configuration.
std::vector<uint8_t> EmptyExtraData();

// A copyable value without setters for single fields: they change together, through Initialize or
// assignment, which keeps the derived sizes in step with the format and layout.
class AudioDecoderConfig {
 public:
  // Leaves an unknown codec and a zero sample rate, so IsValidConfig returns false until
  // Initialize or an assignment supplies real values.
  AudioDecoderConfig();
  AudioDecoderConfig(AudioCodec codec, SampleFormat sample_format, ChannelLayout channel_layout,
                     int samples_per_second, const std::vector<uint8_t>& extra_data,
                     const EncryptionScheme& encryption_scheme);
  AudioDecoderConfig(const AudioDecoderConfig&) = default;
  AudioDecoderConfig& operator=(const AudioDecoderConfig&) = default;
  ~AudioDecoderConfig();

  // Stores the values and derives bytes per channel and bytes per frame.
  void Initialize(AudioCodec codec, SampleFormat sample_format, ChannelLayout channel_layout,
                  int samples_per_second, const std::vector<uint8_t>& extra_data,
                  const EncryptionScheme& encryption_scheme, TimeDelta seek_preroll,
                  int codec_delay);

  // Has to be asked explicitly, since neither the constructors nor Initialize reject bad values.
  bool IsValidConfig() const;
  // Compares extra data byte by byte and leaves the encryption comparison to
  // EncryptionScheme::Matches.
  bool Matches(const AudioDecoderConfig& config) const;
  std::string AsHumanReadableString() const;

  AudioCodec codec() const { return codec_; }
  SampleFormat sample_format() const { return sample_format_; }
  // Storage size of a sample, derived from the sample format: 2 bytes give 16 bits.
  int bits_per_channel() const { return bytes_per_channel_ * 8; }
  int bytes_per_channel() const { return bytes_per_channel_; }
  ChannelLayout channel_layout() const { return channel_layout_; }
  int samples_per_second() const { return samples_per_second_; }
  // Size of one sample for all channels together, so a buffer of n frames takes n times this many
  // bytes.
  int bytes_per_frame() const { return bytes_per_frame_; }
  // Refers to the config's own vector, so it must not be used after the config is destroyed, and
  // it changes when the config is initialized again.
  const std::vector<uint8_t>& extra_data() const { return extra_data_; }
  const EncryptionScheme& encryption_scheme() const { return encryption_scheme_; }
  bool is_encrypted() const { return encryption_scheme_.is_encrypted(); }
  TimeDelta seek_preroll() const { return seek_preroll_; }
  int codec_delay() const { return codec_delay_; }

 private:
  AudioCodec codec_ = AUDIO_CODEC_UNKNOWN;
  SampleFormat sample_format_ = SAMPLE_FORMAT_UNKNOWN;
  // Derived from sample_format_ in Initialize; a new code path that sets one has to set the other.
  int bytes_per_channel_ = 0;
  ChannelLayout channel_layout_ = CHANNEL_LAYOUT_UNSUPPORTED;
  int samples_per_second_ = 0;
  // Derived from channel_layout_ and bytes_per_channel_, and therefore stale if either changes
  // alone.
  int bytes_per_frame_ = 0;
  std::vector<uint8_t> extra_data_;
  EncryptionScheme encryption_scheme_;
  // Counted in microseconds, as the division by 1000 for the printed milliseconds shows. Negative
  // values make the config invalid.
  TimeDelta seek_preroll_ = 0;
  int codec_delay_ = 0;
};

}  // namespace media

#endif  // MEDIA_BASE_AUDIO_DECODER_CONFIG_H_
