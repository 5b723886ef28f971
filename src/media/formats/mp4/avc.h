// H.264 samples as MP4 stores them (each NAL unit behind a 1, 2 or 4 byte
// big-endian length) converted to the Annex B byte stream (each unit behind
// 00 00 00 01), with the avcC parameter sets inserted before key frames and
// the clear byte counts of encrypted subsamples kept in step:
//
//   std::vector<uint8_t> frame = ...;  // one sample
//   if (!media::mp4::AVC::ConvertFrameToAnnexB(4, &frame, nullptr)) return false;
#ifndef MEDIA_FORMATS_MP4_AVC_H_
#define MEDIA_FORMATS_MP4_AVC_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "media/base/subsample_entry.h"
#include "media/formats/mp4/bitstream_converter.h"

namespace media {
namespace mp4 {

struct AVCDecoderConfigurationRecord;

class AVC {
 public:
  // The index of the subsample holding `ptr` (a pointer into `input`); 0 for
  // a null or empty list.
  static int FindSubsampleIndex(const std::vector<uint8_t>& input,
                                const std::vector<SubsampleEntry>* subsamples,
                                const uint8_t* ptr);
  // Where parameter sets go in an Annex B sample: after a leading access unit
  // delimiter (`delimiter_type` in the NAL unit numbering of `Parser`), else
  // at the start. False when no first unit can be read.
  template <class Parser, class NALU>
  static bool FindParamSetInsertionPoint(const std::vector<uint8_t>& buffer,
                                         const std::vector<SubsampleEntry>* subsamples,
                                         int delimiter_type, size_t* position);
  // Inserts `bytes` (clear data) at `position` of the sample, widening the
  // clear bytes of the subsample that holds the position (the last one when
  // the position is the sample's end). `subsamples` may be null or empty.
  static void InsertClearBytes(size_t position, const std::vector<uint8_t>& bytes,
                               std::vector<uint8_t>* buffer,
                               std::vector<SubsampleEntry>* subsamples);
  // `length_size` 1, 2 or 4; false for a malformed sample.
  static bool ConvertFrameToAnnexB(int length_size, std::vector<uint8_t>* buffer,
                                   std::vector<SubsampleEntry>* subsamples);
  static bool InsertParamSetsAnnexB(const AVCDecoderConfigurationRecord& avc_config,
                                    std::vector<uint8_t>* buffer,
                                    std::vector<SubsampleEntry>* subsamples);
  // Every SPS, then every PPS, each behind a start code.
  static bool ConvertConfigToAnnexB(const AVCDecoderConfigurationRecord& avc_config,
                                    std::vector<uint8_t>* buffer);
  // Whether the bytes form one well-ordered Annex B access unit.
  static bool IsValidAnnexB(const std::vector<uint8_t>& buffer,
                            const std::vector<SubsampleEntry>& subsamples);
  static bool IsValidAnnexB(const uint8_t* buffer, size_t size,
                            const std::vector<SubsampleEntry>& subsamples);
};

template <class Parser, class NALU>
bool AVC::FindParamSetInsertionPoint(const std::vector<uint8_t>& buffer,
                                     const std::vector<SubsampleEntry>* subsamples,
                                     int delimiter_type, size_t* position) {
  static const std::vector<SubsampleEntry> kNoSubsamples;
  Parser parser;
  parser.SetEncryptedStream(buffer.data(), static_cast<int64_t>(buffer.size()),
                            subsamples ? *subsamples : kNoSubsamples);
  NALU nalu;
  if (parser.AdvanceToNextNALU(&nalu) != Parser::kOk) return false;
  *position = nalu.nal_unit_type == delimiter_type
                  ? static_cast<size_t>(nalu.data + nalu.size - buffer.data())
                  : 0;
  return true;
}

class AVCBitstreamConverter : public BitstreamConverter {
 public:
  explicit AVCBitstreamConverter(std::unique_ptr<AVCDecoderConfigurationRecord> avc_config);
  ~AVCBitstreamConverter() override;

  bool ConvertFrame(std::vector<uint8_t>* frame_buf, bool is_keyframe,
                    std::vector<SubsampleEntry>* subsamples) const override;

 private:
  std::unique_ptr<AVCDecoderConfigurationRecord> avc_config_;
};

}  // namespace mp4
}  // namespace media

#endif  // MEDIA_FORMATS_MP4_AVC_H_
