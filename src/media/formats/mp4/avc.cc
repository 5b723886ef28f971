/*
 * Turns length-prefixed H.264 samples into start-code form and checks the order of units in such a
 * stream. For a frame, the converter first rewrites the length fields and then, on key frames,
 * inserts the parameter sets; the order matters because the insertion point is found by searching
 * for start codes. Each step that makes the sample longer adds the same amount to a subsample's
 * clear count, so that the list still lines up with the bytes. The order check is a separate pass
 * over finished data.
 */
#include "media/formats/mp4/avc.h"

#include <cstring>

#include "media/base/media_log.h"
#include "media/filters/h264_parser.h"
#include "media/formats/mp4/box_definitions.h"

namespace media {
namespace mp4 {
namespace {

const uint8_t kAnnexBStartCode[] = {0, 0, 0, 1};
constexpr int kAnnexBStartCodeSize = 4;

}  // namespace

BitstreamConverter::~BitstreamConverter() = default;

int AVC::FindSubsampleIndex(const std::vector<uint8_t>& input,
                            const std::vector<SubsampleEntry>* subsamples,
                            const uint8_t* ptr) {
  if (subsamples == nullptr || subsamples->empty()) return 0;
  const uint8_t* p = input.data();
  for (size_t i = 0; i < subsamples->size(); ++i) {
    p += (*subsamples)[i].clear_bytes + (*subsamples)[i].cypher_bytes;
    // Strictly greater, because a subsample's end offset already belongs to the next one. This
    // also steps over subsamples of zero length.
    if (p > ptr) return static_cast<int>(i);
  }
  MEDIA_NOTREACHED();
  return 0;
}

void AVC::InsertClearBytes(size_t position, const std::vector<uint8_t>& bytes,
                           std::vector<uint8_t>* buffer,
                           std::vector<SubsampleEntry>* subsamples) {
  if (subsamples != nullptr && !subsamples->empty()) {
    size_t index = subsamples->size() - 1;
    uint64_t end = 0;
    for (size_t i = 0; i < subsamples->size(); ++i) {
      // Widened to 64 bits so that large counts from the file cannot wrap. With subsamples {4, 0}
      // and {10, 20}, position 4 is not below the first end, 4, so the second subsample grows.
      end += uint64_t{(*subsamples)[i].clear_bytes} + (*subsamples)[i].cypher_bytes;
      if (end > position) {
        index = i;
        break;
      }
    }
    (*subsamples)[index].clear_bytes += static_cast<uint32_t>(bytes.size());
  }
  // Done after the search above, which compares the position with the list as it was before the
  // insertion.
  buffer->insert(buffer->begin() + position, bytes.begin(), bytes.end());
}

bool AVC::ConvertFrameToAnnexB(int length_size, std::vector<uint8_t>* buffer,
                               std::vector<SubsampleEntry>* subsamples) {
  if (length_size == 4) {
    // Same size: the length fields are overwritten in place.
    size_t pos = 0;
    // Needs at least one byte after the length field. Four leftover bytes end the loop with pos
    // short of the size, and the sample is refused below.
    while (pos + 4 < buffer->size()) {
      uint8_t* p = buffer->data() + pos;
      const uint32_t nal_length = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                                  (uint32_t{p[2]} << 8) | uint32_t{p[3]};
      if (nal_length == 0) return false;
      memcpy(p, kAnnexBStartCode, kAnnexBStartCodeSize);
      pos += static_cast<size_t>(nal_length) + 4;
    }
    // A length that runs past the end carries pos beyond the size, so equality proves that the
    // units fill the sample exactly. On failure, the length fields passed so far are already
    // overwritten.
    return pos == buffer->size();
  }
  if (length_size != 1 && length_size != 2) return false;

  const bool adjust = subsamples != nullptr && !subsamples->empty();
  if (adjust) {
    // Subsamples come from the file: a list that does not cover the sample is
    // malformed input, not a reason to stop the process.
    uint64_t covered = 0;
    for (const SubsampleEntry& e : *subsamples) covered += uint64_t{e.clear_bytes} + e.cypher_bytes;
    if (covered < buffer->size()) return false;
  }
  std::vector<uint8_t> temp;
  // The output grows by 2 or 3 bytes per unit, so it cannot be written over the input. From here
  // on a false return leaves only the units converted so far in the buffer.
  temp.swap(*buffer);
  buffer->reserve(temp.size() + 32);
  size_t pos = 0;
  while (pos + length_size < temp.size()) {
    uint32_t nal_length = temp[pos];
    if (length_size == 2) nal_length = (nal_length << 8) | temp[pos + 1];
    if (nal_length == 0) return false;
    pos += length_size;
    // Checked before the copy, which would otherwise read past the end of the input.
    if (nal_length > temp.size() - pos) return false;
    buffer->insert(buffer->end(), kAnnexBStartCode, kAnnexBStartCode + kAnnexBStartCodeSize);
    if (adjust) {
      // Looks up the start code just written, using output offsets. That works because earlier
      // subsamples were already widened. With 2-byte lengths, a 7-byte sample and subsample {3,
      // 4}, the entry becomes {5, 4}, matching the 9 bytes of output. The coverage check above
      // ensures that a subsample is found.
      const int index = FindSubsampleIndex(
          *buffer, subsamples, buffer->data() + buffer->size() - kAnnexBStartCodeSize);
      (*subsamples)[index].clear_bytes += kAnnexBStartCodeSize - length_size;
    }
    buffer->insert(buffer->end(), temp.begin() + pos, temp.begin() + pos + nal_length);
    pos += nal_length;
  }
  return pos == temp.size();
}

bool AVC::InsertParamSetsAnnexB(const AVCDecoderConfigurationRecord& avc_config,
                                std::vector<uint8_t>* buffer,
                                std::vector<SubsampleEntry>* subsamples) {
  size_t insert_at = 0;
  // A delimiter must stay the first unit, so the sets go behind it. If no unit can be read, the
  // sample is returned unchanged.
  if (!AVC::FindParamSetInsertionPoint<H264Parser, H264NALU>(*buffer, subsamples, H264NALU::kAUD,
                                                            &insert_at)) {
    return false;
  }

  std::vector<uint8_t> param_sets;
  ConvertConfigToAnnexB(avc_config, &param_sets);
  InsertClearBytes(insert_at, param_sets, buffer, subsamples);
  return true;
}

bool AVC::ConvertConfigToAnnexB(const AVCDecoderConfigurationRecord& avc_config,
                                std::vector<uint8_t>* buffer) {
  // Replaces what the buffer held; it does not append.
  buffer->clear();
  for (const auto& sps : avc_config.sps_list) {
    buffer->insert(buffer->end(), kAnnexBStartCode, kAnnexBStartCode + kAnnexBStartCodeSize);
    buffer->insert(buffer->end(), sps.begin(), sps.end());
  }
  for (const auto& pps : avc_config.pps_list) {
    buffer->insert(buffer->end(), kAnnexBStartCode, kAnnexBStartCode + kAnnexBStartCodeSize);
    buffer->insert(buffer->end(), pps.begin(), pps.end());
  }
  return true;
}

bool AVC::IsValidAnnexB(const std::vector<uint8_t>& buffer,
                        const std::vector<SubsampleEntry>& subsamples) {
  return IsValidAnnexB(buffer.data(), buffer.size(), subsamples);
}

bool AVC::IsValidAnnexB(const uint8_t* buffer, size_t size,
                        const std::vector<SubsampleEntry>& subsamples) {
  if (size == 0) return true;

  // 0 nothing yet, 1 after a delimiter or non-VCL unit, 2 after slices,
  // 3 after end of sequence, 4 after end of stream.
  enum { kAUDAllowed, kBeforeFirstVCL, kAfterFirstVCL, kEOStreamAllowed, kNoMoreDataAllowed };

  H264Parser parser;
  parser.SetEncryptedStream(buffer, static_cast<int64_t>(size), subsamples);
  // The states are ordered, and the checks below compare them by size. Units 9, 7, 8, 5 move
  // through 1, 1, 1, 2 and pass; 7, 5, 7 fails because a parameter set may not follow a slice.
  int order_state = kAUDAllowed;
  int last_type = H264NALU::kUnspecified;
  while (true) {
    H264NALU nalu;
    const H264Parser::Result result = parser.AdvanceToNextNALU(&nalu);
    // The data must contain a slice by its end: parameter sets alone stop in state 1 and are
    // refused.
    if (result == H264Parser::kEOStream) return order_state >= kAfterFirstVCL;
    if (result == H264Parser::kInvalidStream) return false;
    if (result == H264Parser::kUnsupportedStream) {
      MEDIA_NOTREACHED() << "AdvanceToNextNALU() returned kUnsupportedStream!";
      return false;
    }

    const int type = nalu.nal_unit_type;
    switch (type) {
      case 9:
        if (order_state > kAUDAllowed) return false;
        order_state = kBeforeFirstVCL;
        break;
      case 6:
      case 7:
      case 8:
      case 14:
      case 15:
      case 16:
      case 17:
      case 18:
        if (order_state > kBeforeFirstVCL) return false;
        order_state = kBeforeFirstVCL;
        break;
      case 13:
        // An SPS extension is valid only directly after an SPS, which the order state cannot
        // express, hence the separate last type. The state itself does not change.
        if (last_type != H264NALU::kSPS) return false;
        break;
      case 1:
      case 2:
      case 3:
      case 4:
      case 5:
        if (order_state > kAfterFirstVCL) return false;
        order_state = kAfterFirstVCL;
        break;
      case 10:
        if (order_state != kAfterFirstVCL) return false;
        order_state = kEOStreamAllowed;
        break;
      case 11:
        // End of stream may follow the slices directly or come after an end of sequence.
        if (order_state < kAfterFirstVCL) return false;
        order_state = kNoMoreDataAllowed;
        break;
      default:  // 0, 12, 19 to 31
        // These types are accepted only once a slice has been seen and before any end marker.
        if (order_state != kAfterFirstVCL) return false;
        break;
    }
    last_type = type;
  }
}

// Takes ownership of the configuration, which must not be null because ConvertFrame dereferences
// it for each frame.
AVCBitstreamConverter::AVCBitstreamConverter(
    std::unique_ptr<AVCDecoderConfigurationRecord> avc_config)
    : avc_config_(std::move(avc_config)) {}

AVCBitstreamConverter::~AVCBitstreamConverter() = default;

bool AVCBitstreamConverter::ConvertFrame(std::vector<uint8_t>* frame_buf, bool is_keyframe,
                                         std::vector<SubsampleEntry>* subsamples) const {
  if (!AVC::ConvertFrameToAnnexB(avc_config_->length_size, frame_buf, subsamples)) return false;
  // Runs only on key frames, so that decoding can start at them without the separate configuration
  // record.
  if (is_keyframe && !AVC::InsertParamSetsAnnexB(*avc_config_, frame_buf, subsamples)) {
    return false;
  }
  return true;
}

}  // namespace mp4
}  // namespace media

