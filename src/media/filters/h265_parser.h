// Splits an H.265 Annex B byte stream into NAL units and reads each unit's
// two-byte header. Start codes inside protected bytes are skipped as in the
// H.264 parser, whose start-code search and bit reader it shares.
//
//   media::H265Parser parser;
//   parser.SetStream(data, size);
//   media::H265NALU nalu;
//   if (parser.AdvanceToNextNALU(&nalu) == media::H265Parser::kOk && nalu.nal_unit_type == 35) ...
#ifndef MEDIA_FILTERS_H265_PARSER_H_
#define MEDIA_FILTERS_H265_PARSER_H_

#include <cstdint>
#include <vector>

#include "media/base/ranges.h"
#include "media/base/subsample_entry.h"
#include "media/filters/h264_bit_reader.h"

namespace media {

struct H265NALU {
  enum Type { VPS_NUT = 32, SPS_NUT = 33, PPS_NUT = 34, AUD_NUT = 35 };

  const uint8_t* data = nullptr;
  int64_t size = 0;
  int nal_unit_type = 0;
  int nuh_layer_id = 0;
  int nuh_temporal_id_plus1 = 0;
};

class H265Parser {
 public:
  enum Result { kOk = 0, kInvalidStream = 1, kUnsupportedStream = 2, kEOStream = 3 };

  H265Parser();
  ~H265Parser();
  H265Parser(const H265Parser&) = delete;
  H265Parser& operator=(const H265Parser&) = delete;

  void Reset();
  void SetStream(const uint8_t* stream, int64_t stream_size);
  void SetEncryptedStream(const uint8_t* stream, int64_t stream_size,
                          const std::vector<SubsampleEntry>& subsamples);
  Result AdvanceToNextNALU(H265NALU* nalu);

 private:
  const uint8_t* stream_ = nullptr;
  int64_t bytes_left_ = 0;
  H264BitReader br_;
  Ranges<const uint8_t*> encrypted_ranges_;
};

}  // namespace media

#endif  // MEDIA_FILTERS_H265_PARSER_H_
