#include "media/filters/h264_parser.h"

#include <algorithm>

namespace media {

bool H264Parser::FindStartCode(const uint8_t* data, int64_t data_size, int64_t* offset,
                               int64_t* start_code_size) {
  int64_t pos = 0;
  while (data_size - pos >= 3) {
    if (data[pos] == 0 && data[pos + 1] == 0 && data[pos + 2] == 1) {
      *offset = pos;
      *start_code_size = 3;
      if (pos > 0 && data[pos - 1] == 0) {
        --*offset;
        ++*start_code_size;
      }
      return true;
    }
    ++pos;
  }
  *offset = data_size >= 2 ? data_size - 2 : 0;
  *start_code_size = 0;
  return false;
}

bool H264Parser::FindStartCodeInClearRanges(const uint8_t* data, int64_t data_size,
                                            const Ranges<const uint8_t*>& encrypted_ranges,
                                            int64_t* offset, int64_t* start_code_size) {
  if (encrypted_ranges.size() == 0) {
    return FindStartCode(data, data_size, offset, start_code_size);
  }
  const uint8_t* start = data;
  do {
    const int64_t bytes_left = data_size - (start - data);
    if (!FindStartCode(start, bytes_left, offset, start_code_size)) return false;
    const uint8_t* start_code = start + *offset;
    const uint8_t* start_code_end = start_code + *start_code_size;
    // The header byte after the start code must be clear as well.
    Ranges<const uint8_t*> start_code_range;
    start_code_range.Add(start_code, start_code_end + 1);
    if (encrypted_ranges.IntersectionWith(start_code_range).size() > 0) {
      *start_code_size = 0;
      start += std::min<int64_t>(*offset + 1, bytes_left);
    }
  } while (*start_code_size == 0);
  *offset += start - data;
  return true;
}

void BuildEncryptedRanges(const uint8_t* stream, int64_t stream_size,
                          const std::vector<SubsampleEntry>& subsamples,
                          Ranges<const uint8_t*>* ranges) {
  ranges->clear();
  if (stream_size <= 0) return;
  const uint8_t* const end = stream + stream_size;
  int64_t pos = 0;
  for (const SubsampleEntry& entry : subsamples) {
    pos += entry.clear_bytes;
    if (pos >= stream_size) break;
    const int64_t run_end = std::min<int64_t>(pos + entry.cypher_bytes, stream_size);
    ranges->Add(stream + pos, stream + run_end);
    pos = run_end;
    if (stream + pos >= end) break;
  }
}

H264Parser::Result LocateNextNALU(const uint8_t** stream, int64_t* bytes_left,
                                  const Ranges<const uint8_t*>& encrypted_ranges,
                                  const uint8_t** nalu_data, int64_t* nalu_size) {
  int64_t start_off = 0;
  int64_t start_code_size = 0;
  if (!H264Parser::FindStartCodeInClearRanges(*stream, *bytes_left, encrypted_ranges,
                                              &start_off, &start_code_size)) {
    return H264Parser::kEOStream;
  }
  *stream += start_off;
  *bytes_left -= start_off;
  const uint8_t* data = *stream + start_code_size;
  const int64_t max_size = *bytes_left - start_code_size;
  if (max_size <= 0) return H264Parser::kEOStream;

  int64_t size = 0;
  int64_t next_start_code_size = 0;
  if (!H264Parser::FindStartCodeInClearRanges(data, max_size, encrypted_ranges, &size,
                                              &next_start_code_size)) {
    size = max_size;
  }
  *nalu_data = data;
  *nalu_size = size;
  *stream += start_code_size + size;
  *bytes_left -= start_code_size + size;
  return H264Parser::kOk;
}

H264Parser::H264Parser() { Reset(); }
H264Parser::~H264Parser() = default;

void H264Parser::Reset() {
  stream_ = nullptr;
  bytes_left_ = 0;
  encrypted_ranges_.clear();
}

void H264Parser::SetStream(const uint8_t* stream, int64_t stream_size) {
  SetEncryptedStream(stream, stream_size, {});
}

void H264Parser::SetEncryptedStream(const uint8_t* stream, int64_t stream_size,
                                    const std::vector<SubsampleEntry>& subsamples) {
  stream_ = stream;
  bytes_left_ = stream_ != nullptr && stream_size > 0 ? stream_size : 0;
  BuildEncryptedRanges(stream_, bytes_left_, subsamples, &encrypted_ranges_);
}

H264Parser::Result H264Parser::AdvanceToNextNALU(H264NALU* nalu) {
  const uint8_t* data = nullptr;
  int64_t size = 0;
  const Result located = LocateNextNALU(&stream_, &bytes_left_, encrypted_ranges_, &data, &size);
  if (located != kOk) return located;
  nalu->data = data;
  nalu->size = size;
  if (!br_.Initialize(data, static_cast<size_t>(size))) return kEOStream;

  int forbidden_zero_bit;
  if (!br_.ReadBits(1, &forbidden_zero_bit) || forbidden_zero_bit != 0) return kInvalidStream;
  if (!br_.ReadBits(2, &nalu->nal_ref_idc)) return kInvalidStream;
  if (!br_.ReadBits(5, &nalu->nal_unit_type)) return kInvalidStream;
  return kOk;
}

}  // namespace media
