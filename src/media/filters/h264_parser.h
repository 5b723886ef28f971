// Splits an H.264 Annex B byte stream into NAL units. Start codes inside the
// protected (encrypted) bytes of a sample are not unit boundaries: with
// `SetEncryptedStream` only the clear bytes are searched.
//
//   media::H264Parser parser;
//   parser.SetStream(data, size);
//   media::H264NALU nalu;
//   while (parser.AdvanceToNextNALU(&nalu) == media::H264Parser::kOk) ...
//
// Malformed bytes give kInvalidStream; the parser stays usable afterwards.
#ifndef MEDIA_FILTERS_H264_PARSER_H_
#define MEDIA_FILTERS_H264_PARSER_H_

#include <cstdint>
#include <vector>

#include "media/base/ranges.h"
#include "media/base/subsample_entry.h"
#include "media/filters/h264_bit_reader.h"

namespace media {

struct H264NALU {
  enum Type {
    kUnspecified = 0,
    kNonIDRSlice = 1,
    kIDRSlice = 5,
    kSEIMessage = 6,
    kSPS = 7,
    kPPS = 8,
    kAUD = 9,
    kEOSeq = 10,
    kEOStream = 11,
    kFiller = 12,
    kSPSExt = 13,
  };

  // The header byte, just after the start code.
  const uint8_t* data = nullptr;
  // Bytes from the header byte to the end of the unit.
  int64_t size = 0;
  int nal_ref_idc = 0;
  int nal_unit_type = 0;
};

class H264Parser {
 public:
  enum Result { kOk = 0, kInvalidStream = 1, kUnsupportedStream = 2, kEOStream = 3 };

  // Finds the first 00 00 01 (with a leading 00 counted as a 4-byte start
  // code). When there is none, *offset is where the scan stopped.
  static bool FindStartCode(const uint8_t* data, int64_t data_size, int64_t* offset,
                            int64_t* start_code_size);
  // As FindStartCode, skipping start codes whose bytes or following header
  // byte touch a protected range.
  static bool FindStartCodeInClearRanges(const uint8_t* data, int64_t data_size,
                                         const Ranges<const uint8_t*>& encrypted_ranges,
                                         int64_t* offset, int64_t* start_code_size);

  H264Parser();
  ~H264Parser();
  H264Parser(const H264Parser&) = delete;
  H264Parser& operator=(const H264Parser&) = delete;

  void Reset();
  void SetStream(const uint8_t* stream, int64_t stream_size);
  // `subsamples` list the clear and protected runs from the stream's start.
  void SetEncryptedStream(const uint8_t* stream, int64_t stream_size,
                          const std::vector<SubsampleEntry>& subsamples);

  // The next unit; the bit reader then stands after its header byte.
  Result AdvanceToNextNALU(H264NALU* nalu);

 private:
  const uint8_t* stream_ = nullptr;
  int64_t bytes_left_ = 0;
  H264BitReader br_;
  Ranges<const uint8_t*> encrypted_ranges_;
};

// Shared with the H.265 parser: the protected runs of `subsamples`, cut at
// the stream end.
void BuildEncryptedRanges(const uint8_t* stream, int64_t stream_size,
                          const std::vector<SubsampleEntry>& subsamples,
                          Ranges<const uint8_t*>* ranges);

// Locates the next unit of the stream at *stream / *bytes_left (the shared
// step of both parsers). On kOk, *nalu_data/*nalu_size describe the unit
// without its start code and the stream has moved past it.
H264Parser::Result LocateNextNALU(const uint8_t** stream, int64_t* bytes_left,
                                  const Ranges<const uint8_t*>& encrypted_ranges,
                                  const uint8_t** nalu_data, int64_t* nalu_size);

}  // namespace media

#endif  // MEDIA_FILTERS_H264_PARSER_H_
