// The MPEG-4 elementary stream descriptor carried in an `esds` box: the
// object type of the stream (0x40 for MPEG-4 audio) and the decoder-specific
// bytes (for AAC, the AudioSpecificConfig).
//
//   media::mp4::ESDescriptor es;
//   if (es.Parse(bytes) && media::mp4::ESDescriptor::IsAAC(es.object_type())) ...
#ifndef MEDIA_FORMATS_MP4_ES_DESCRIPTOR_H_
#define MEDIA_FORMATS_MP4_ES_DESCRIPTOR_H_

#include <cstdint>
#include <vector>

namespace media {

class BitReader;

namespace mp4 {

class ESDescriptor {
 public:
  static bool IsAAC(uint8_t object_type);

  ESDescriptor();
  ~ESDescriptor();

  bool Parse(const std::vector<uint8_t>& data);

  uint8_t object_type() const { return object_type_; }
  const std::vector<uint8_t>& decoder_specific_info() const { return decoder_specific_info_; }

 private:
  bool ParseDecoderConfigDescriptor(BitReader* reader);
  bool ParseDecoderSpecificInfo(BitReader* reader);

  uint8_t object_type_ = 0;
  std::vector<uint8_t> decoder_specific_info_;
};

}  // namespace mp4
}  // namespace media

#endif  // MEDIA_FORMATS_MP4_ES_DESCRIPTOR_H_
