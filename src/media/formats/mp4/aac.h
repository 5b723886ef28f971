// The MPEG-4 AudioSpecificConfig of an AAC track (the decoder-specific bytes
// of its `esds`), read into sampling frequency, channel layout and object
// type with implicit and explicit SBR/PS signalling, and the 7-byte ADTS
// header that turns one raw AAC frame into a self-describing ADTS frame.
//
//   media::mp4::AAC aac;
//   if (aac.Parse(esds.decoder_specific_info(), media_log)) {
//     int rate = aac.GetOutputSamplesPerSecond(false);
//     aac.ConvertEsdsToADTS(&frame);
//   }
#ifndef MEDIA_FORMATS_MP4_AAC_H_
#define MEDIA_FORMATS_MP4_AAC_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "media/base/bit_reader.h"
#include "media/base/channel_layout.h"
#include "media/base/media_log.h"

namespace media {
namespace mp4 {

class AAC {
 public:
  AAC();
  AAC(const AAC& other);
  AAC& operator=(const AAC& other);
  ~AAC();

  // False for a configuration this engine cannot describe (the fields keep
  // what was read before the failure).
  bool Parse(const std::vector<uint8_t>& data, const std::shared_ptr<MediaLog>& media_log);

  // `sbr_in_mimetype`: the stream's codec string signalled SBR.
  int GetOutputSamplesPerSecond(bool sbr_in_mimetype) const;
  ChannelLayout GetChannelLayout(bool sbr_in_mimetype) const;

  // Prefixes one raw frame with its ADTS header; false (buffer untouched)
  // when the frame is too long for ADTS.
  bool ConvertEsdsToADTS(std::vector<uint8_t>* buffer) const;

  uint8_t profile() const { return profile_; }
  uint8_t frequency_index() const { return frequency_index_; }
  uint8_t channel_config() const { return channel_config_; }
  const std::vector<uint8_t>& codec_specific_data() const { return codec_specific_data_; }
  int frequency() const { return frequency_; }
  int extension_frequency() const { return extension_frequency_; }
  ChannelLayout channel_layout() const { return channel_layout_; }

 private:
  bool SkipDecoderGASpecificConfig(BitReader* bit_reader) const;
  bool SkipErrorSpecificConfig() const;
  bool SkipGASpecificConfig(BitReader* bit_reader) const;

  uint8_t profile_ = 0;
  uint8_t frequency_index_ = 0;
  uint8_t channel_config_ = 0;
  std::vector<uint8_t> codec_specific_data_;
  int frequency_ = 0;
  int extension_frequency_ = 0;
  ChannelLayout channel_layout_ = CHANNEL_LAYOUT_UNSUPPORTED;
  bool sbr_signaled_ = false;
};

}  // namespace mp4
}  // namespace media

#endif  // MEDIA_FORMATS_MP4_AAC_H_
