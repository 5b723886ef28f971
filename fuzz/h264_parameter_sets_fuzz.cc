// Feeds arbitrary bytes as an H.264 Annex B stream and parses every unit's
// parameter sets, slice header or SEI message. Any crash, hang or sanitizer
// report is a bug.
#include <cstddef>
#include <cstdint>

#include "media/filters/h264_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  media::H264Parser parser;
  parser.SetStream(data, static_cast<int64_t>(size));
  media::H264NALU nalu;
  while (parser.AdvanceToNextNALU(&nalu) != media::H264Parser::kEOStream) {
    int id;
    switch (nalu.nal_unit_type) {
      case media::H264NALU::kSPS:
        parser.ParseSPS(&id);
        break;
      case media::H264NALU::kPPS:
        parser.ParsePPS(&id);
        break;
      case media::H264NALU::kNonIDRSlice:
      case media::H264NALU::kIDRSlice:
      case 20: {
        media::H264SliceHeader shdr;
        parser.ParseSliceHeader(nalu, &shdr);
        break;
      }
      case media::H264NALU::kSEIMessage: {
        media::H264SEIMessage sei;
        parser.ParseSEI(&sei);
        break;
      }
      default:
        break;
    }
  }
  return 0;
}
