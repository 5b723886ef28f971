/*
 * Steps through a byte stream one NAL unit at a time: a Set call stores where to start, and each
 * advance moves that position past the unit it finds and points the bit reader at the unit to
 * decode its header.
 */
#include "media/filters/h265_parser.h"

#include "media/filters/h264_parser.h"

namespace media {

H265Parser::H265Parser() { Reset(); }
H265Parser::~H265Parser() = default;

void H265Parser::Reset() {
  stream_ = nullptr;
  bytes_left_ = 0;
  encrypted_ranges_.clear();
}

void H265Parser::SetStream(const uint8_t* stream, int64_t stream_size) {
  SetEncryptedStream(stream, stream_size, {});
}

void H265Parser::SetEncryptedStream(const uint8_t* stream, int64_t stream_size,
                                    const std::vector<SubsampleEntry>& subsamples) {
  // Only the pointer is kept, so the bytes must stay alive while parsing goes on and while a
  // returned unit's data is in use.
  stream_ = stream;
  bytes_left_ = stream_ != nullptr && stream_size > 0 ? stream_size : 0;
  BuildEncryptedRanges(stream_, bytes_left_, subsamples, &encrypted_ranges_);
}

H265Parser::Result H265Parser::AdvanceToNextNALU(H265NALU* nalu) {
  const uint8_t* data = nullptr;
  int64_t size = 0;
  if (LocateNextNALU(&stream_, &bytes_left_, encrypted_ranges_, &data, &size) != H264Parser::kOk) {
    return kEOStream;
  }
  nalu->data = data;
  nalu->size = size;
  if (!br_.Initialize(data, static_cast<size_t>(size))) return kEOStream;

  int forbidden_zero_bit;
  // Running out of bits inside the header counts as an invalid stream, not as its end.
  if (!br_.ReadBits(1, &forbidden_zero_bit) || forbidden_zero_bit != 0) return kInvalidStream;
  if (!br_.ReadBits(6, &nalu->nal_unit_type) || !br_.ReadBits(6, &nalu->nuh_layer_id) ||
      !br_.ReadBits(3, &nalu->nuh_temporal_id_plus1)) {
    return kInvalidStream;
  }
  return kOk;
}

}  // namespace media
