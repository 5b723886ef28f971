/*
 * Decodes the configuration record field by field and uses it to turn length-prefixed frames into
 * start-code form. Both Parse overloads end in one shared routine, which keeps the unparsed bytes,
 * the header fields and the NAL unit arrays. The converter owns such a record and applies it in a
 * fixed order: length prefixes are rewritten first, then a key frame gets the record's units
 * inserted. The insertion searches for Annex B units, so it depends on that first step.
 */
#include "media/formats/mp4/hevc.h"

#include "media/filters/h265_parser.h"
#include "media/formats/mp4/avc.h"

namespace media {
namespace mp4 {
namespace {

const uint8_t kAnnexBStartCode[] = {0, 0, 0, 1};
constexpr int kAnnexBStartCodeSize = 4;

}  // namespace

bool HEVCDecoderConfigurationRecord::Parse(BoxReader* reader) {
  return ParseInternal(reader, reader->media_log());
}

bool HEVCDecoderConfigurationRecord::Parse(const uint8_t* data, int data_size) {
  BufferReader reader(data, data_size);
  return ParseInternal(&reader, std::make_shared<MediaLog>());
}

bool HEVCDecoderConfigurationRecord::ParseInternal(BufferReader* reader,
                                                   const std::shared_ptr<MediaLog>& media_log) {
  // Taken before the first field is read, so raw starts at the version byte and holds the whole
  // body.
  if (!reader->CopyRemainingBytesInBuffer(&raw)) return false;

  uint8_t profile_indication = 0;
  uint32_t constraint_high = 0;
  uint16_t constraint_low = 0;
  uint8_t byte = 0;
  // The order of the reads is the byte layout: 23 bytes up to and including the array count. A
  // short record or a version other than 1 stops the chain.
  if (!reader->Read1(&configurationVersion) || configurationVersion != 1 ||
      !reader->Read1(&profile_indication) ||
      !reader->Read4(&general_profile_compatibility_flags) || !reader->Read4(&constraint_high) ||
      !reader->Read2(&constraint_low) || !reader->Read1(&general_level_idc) ||
      !reader->Read2(&min_spatial_segmentation_idc) || !reader->Read1(&parallelismType) ||
      !reader->Read1(&chromaFormat) || !reader->Read1(&bitDepthLumaMinus8) ||
      !reader->Read1(&bitDepthChromaMinus8) || !reader->Read2(&avgFrameRate) ||
      !reader->Read1(&byte) || !reader->Read1(&numOfArrays)) {
    return false;
  }
  // One byte holds three fields. For example 0x21 gives profile space 0, tier flag 1 and profile
  // idc 1.
  general_profile_space = profile_indication >> 6;
  general_tier_flag = (profile_indication >> 5) & 1;
  general_profile_idc = profile_indication & 0x1f;
  // Joins 32 and 16 bits into a 48-bit value. The high part is widened before the shift, as a
  // 32-bit shift would drop its top 16 bits.
  general_constraint_indicator_flags = (uint64_t{constraint_high} << 16) | constraint_low;
  // The bits above these masks do not belong to the values, so 0xF000 here becomes 0.
  min_spatial_segmentation_idc &= 0xfff;
  parallelismType &= 3;
  chromaFormat &= 3;
  bitDepthLumaMinus8 &= 7;
  bitDepthChromaMinus8 &= 7;
  // Four fields again: 0x0F gives constant frame rate 0, one temporal layer, nesting 1 and
  // lengthSizeMinusOne 3, which means four-byte NAL lengths.
  constantFrameRate = byte >> 6;
  numTemporalLayers = (byte >> 3) & 7;
  temporalIdNested = (byte >> 2) & 1;
  lengthSizeMinusOne = byte & 3;

  arrays.resize(numOfArrays);
  for (uint8_t i = 0; i < numOfArrays; ++i) {
    uint16_t num_units = 0;
    if (!reader->Read1(&arrays[i].first_byte) || !reader->Read2(&num_units)) return false;
    // Each unit needs at least its two length bytes.
    if (!reader->HasBytes(uint64_t{num_units} * 2)) return false;
    arrays[i].units.resize(num_units);
    for (uint16_t j = 0; j < num_units; ++j) {
      uint16_t size = 0;
      if (!reader->Read2(&size) || !reader->ReadVec(&arrays[i].units[j], size)) return false;
    }
  }

  if (media_log) MEDIA_LOG(INFO, media_log) << "Video codec: hevc";
  return true;
}

bool HEVC::ConvertConfigToAnnexB(const HEVCDecoderConfigurationRecord& hevc_config,
                                 std::vector<uint8_t>* buffer) {
  // The old content is dropped, not appended to. Units keep the record's order, and a record
  // without units gives an empty buffer and still true.
  buffer->clear();
  for (const auto& array : hevc_config.arrays) {
    for (const auto& unit : array.units) {
      buffer->insert(buffer->end(), kAnnexBStartCode, kAnnexBStartCode + kAnnexBStartCodeSize);
      buffer->insert(buffer->end(), unit.begin(), unit.end());
    }
  }
  return true;
}

bool HEVC::InsertParamSetsAnnexB(const HEVCDecoderConfigurationRecord& hevc_config,
                                 std::vector<uint8_t>* buffer,
                                 std::vector<SubsampleEntry>* subsamples) {
  size_t insert_at = 0;
  if (!AVC::FindParamSetInsertionPoint<H265Parser, H265NALU>(*buffer, subsamples, H265NALU::AUD_NUT,
                                                            &insert_at)) {
    return false;
  }

  std::vector<uint8_t> param_sets;
  ConvertConfigToAnnexB(hevc_config, &param_sets);
  AVC::InsertClearBytes(insert_at, param_sets, buffer, subsamples);
  return true;
}

bool HEVC::IsValidAnnexB(const std::vector<uint8_t>& buffer,
                         const std::vector<SubsampleEntry>& subsamples) {
  return IsValidAnnexB(buffer.data(), buffer.size(), subsamples);
}

bool HEVC::IsValidAnnexB(const uint8_t*, size_t, const std::vector<SubsampleEntry>&) {
  return true;
}

HEVCBitstreamConverter::HEVCBitstreamConverter(
    std::unique_ptr<HEVCDecoderConfigurationRecord> hevc_config)
    : hevc_config_(std::move(hevc_config)) {}

HEVCBitstreamConverter::~HEVCBitstreamConverter() = default;

bool HEVCBitstreamConverter::ConvertFrame(std::vector<uint8_t>* frame_buf, bool is_keyframe,
                                          std::vector<SubsampleEntry>* subsamples) const {
  // The stored value is 0 to 3, so the length prefix is 1 to 4 bytes wide. hevc_config_ is
  // dereferenced without a test, so the constructor needs a non-null record.
  if (!AVC::ConvertFrameToAnnexB(hevc_config_->lengthSizeMinusOne + 1, frame_buf, subsamples)) {
    return false;
  }
  if (is_keyframe && !HEVC::InsertParamSetsAnnexB(*hevc_config_, frame_buf, subsamples)) {
    return false;
  }
  return true;
}

}  // namespace mp4
}  // namespace media
