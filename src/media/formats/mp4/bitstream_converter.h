// Turns one sample of a track from its stored form into the form a decoder
// takes (for H.264 and H.265: length-prefixed NAL units into Annex B, with the
// parameter sets in front of key frames).
#ifndef MEDIA_FORMATS_MP4_BITSTREAM_CONVERTER_H_
#define MEDIA_FORMATS_MP4_BITSTREAM_CONVERTER_H_

#include <cstdint>
#include <vector>

#include "media/base/subsample_entry.h"

namespace media {
namespace mp4 {

class BitstreamConverter {
 public:
  virtual ~BitstreamConverter();
  // Converts *frame_buf in place and keeps *subsamples (may be null) in step
  // with inserted bytes. False for a malformed sample.
  virtual bool ConvertFrame(std::vector<uint8_t>* frame_buf, bool is_keyframe,
                            std::vector<SubsampleEntry>* subsamples) const = 0;
};

}  // namespace mp4
}  // namespace media

#endif  // MEDIA_FORMATS_MP4_BITSTREAM_CONVERTER_H_
