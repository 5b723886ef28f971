// The HEVC decoder configuration record (`hvcC`) and the conversions of
// length-prefixed H.265 samples to Annex B with the record's parameter sets
// in front of key frames.
//
//   media::mp4::HEVCDecoderConfigurationRecord hvcc;
//   if (hvcc.Parse(bytes, size)) media::mp4::HEVC::ConvertConfigToAnnexB(hvcc, &out);
#ifndef MEDIA_FORMATS_MP4_HEVC_H_
#define MEDIA_FORMATS_MP4_HEVC_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "media/base/media_log.h"
#include "media/base/subsample_entry.h"
#include "media/formats/mp4/bitstream_converter.h"
#include "media/formats/mp4/box_reader.h"

namespace media {
namespace mp4 {

struct HEVCDecoderConfigurationRecord : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_HVCC; }

  // A bare record held in memory.
  bool Parse(const uint8_t* data, int data_size);

  uint8_t configurationVersion = 0;
  uint8_t general_profile_space = 0;
  uint8_t general_tier_flag = 0;
  uint8_t general_profile_idc = 0;
  uint32_t general_profile_compatibility_flags = 0;
  uint64_t general_constraint_indicator_flags = 0;
  uint8_t general_level_idc = 0;
  uint16_t min_spatial_segmentation_idc = 0;
  uint8_t parallelismType = 0;
  uint8_t chromaFormat = 0;
  uint8_t bitDepthLumaMinus8 = 0;
  uint8_t bitDepthChromaMinus8 = 0;
  uint16_t avgFrameRate = 0;
  uint8_t constantFrameRate = 0;
  uint8_t numTemporalLayers = 0;
  uint8_t temporalIdNested = 0;
  uint8_t lengthSizeMinusOne = 0;
  uint8_t numOfArrays = 0;

  struct HVCCNALArray {
    // Completeness, reserved bit and NAL unit type, kept as one byte.
    uint8_t first_byte = 0;
    std::vector<std::vector<uint8_t>> units;
  };
  std::vector<HVCCNALArray> arrays;

  // The record's body as it stands in the file.
  std::vector<uint8_t> raw;

 private:
  bool ParseInternal(BufferReader* reader, const std::shared_ptr<MediaLog>& media_log);
};

class HEVC {
 public:
  static bool ConvertConfigToAnnexB(const HEVCDecoderConfigurationRecord& hevc_config,
                                    std::vector<uint8_t>* buffer);
  static bool InsertParamSetsAnnexB(const HEVCDecoderConfigurationRecord& hevc_config,
                                    std::vector<uint8_t>* buffer,
                                    std::vector<SubsampleEntry>* subsamples);
  // No ordering rules are checked for H.265: every buffer passes.
  static bool IsValidAnnexB(const std::vector<uint8_t>& buffer,
                            const std::vector<SubsampleEntry>& subsamples);
  static bool IsValidAnnexB(const uint8_t* buffer, size_t size,
                            const std::vector<SubsampleEntry>& subsamples);
};

class HEVCBitstreamConverter : public BitstreamConverter {
 public:
  explicit HEVCBitstreamConverter(std::unique_ptr<HEVCDecoderConfigurationRecord> hevc_config);
  ~HEVCBitstreamConverter() override;

  bool ConvertFrame(std::vector<uint8_t>* frame_buf, bool is_keyframe,
                    std::vector<SubsampleEntry>* subsamples) const override;

 private:
  std::unique_ptr<HEVCDecoderConfigurationRecord> hevc_config_;
};

}  // namespace mp4
}  // namespace media

#endif  // MEDIA_FORMATS_MP4_HEVC_H_
