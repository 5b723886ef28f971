// One demuxed sample as a stream parser hands it to its client: the bytes (in
// a 32-byte aligned block with 32 zero bytes of padding, so decoders may read
// past the end), optional side data, timestamps, key-frame flag, type, track
// id and, for protected samples, how they are encrypted.
//
//   auto buffer = media::StreamParserBuffer::CopyFrom(data, size, true,
//                                                     media::StreamParserBuffer::VIDEO, 1);
//   buffer->set_timestamp(0);
//
// The end-of-stream marker is a buffer without data (`end_of_stream()`).
#ifndef MEDIA_BASE_STREAM_PARSER_BUFFER_H_
#define MEDIA_BASE_STREAM_PARSER_BUFFER_H_

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "media/base/decrypt_config.h"
#include "media/base/timestamp.h"

namespace media {

class StreamParserBuffer {
 public:
  enum Type : int32_t { UNKNOWN = 0, AUDIO = 1, VIDEO = 2, TEXT = 3 };

  // Frees the aligned data blocks.
  struct AlignedFreeDeleter {
    void operator()(uint8_t* ptr) const { free(ptr); }
  };

  static constexpr int kPaddingSize = 32;
  static constexpr TimeDelta kNoDuration = std::numeric_limits<int64_t>::min();

  static std::shared_ptr<StreamParserBuffer> CreateEOSBuffer();
  static std::shared_ptr<StreamParserBuffer> CopyFrom(const uint8_t* data, int data_size,
                                                      bool is_key_frame, Type type,
                                                      uint32_t track_id);
  static std::shared_ptr<StreamParserBuffer> CopyFrom(const uint8_t* data, int data_size,
                                                      const uint8_t* side_data,
                                                      int side_data_size, bool is_key_frame,
                                                      Type type, uint32_t track_id);

  // A null `data` makes an end-of-stream buffer; then both sizes must be 0.
  StreamParserBuffer(const uint8_t* data, int data_size, const uint8_t* side_data,
                     int side_data_size, bool is_key_frame, Type type, uint32_t track_id);

  StreamParserBuffer(const StreamParserBuffer&) = delete;
  StreamParserBuffer& operator=(const StreamParserBuffer&) = delete;

  // The decode timestamp, or the presentation timestamp when none is set.
  DecodeTimestamp GetDecodeTimestamp() const;
  void SetDecodeTimestamp(DecodeTimestamp timestamp) { decode_timestamp_ = timestamp; }

  TimeDelta timestamp() const { return timestamp_; }
  void set_timestamp(TimeDelta timestamp) { timestamp_ = timestamp; }
  TimeDelta duration() const { return duration_; }
  void set_duration(TimeDelta duration) { duration_ = duration; }

  const uint8_t* data() const { return data_.get(); }
  uint64_t data_size() const { return data_size_; }
  const uint8_t* side_data() const { return side_data_.get(); }
  uint64_t side_data_size() const { return side_data_size_; }
  bool end_of_stream() const { return data_ == nullptr; }

  const DecryptConfig* decrypt_config() const { return decrypt_config_.get(); }
  void set_decrypt_config(std::unique_ptr<DecryptConfig> config) {
    decrypt_config_ = std::move(config);
  }

  const std::pair<TimeDelta, TimeDelta>& discard_padding() const { return discard_padding_; }
  void set_discard_padding(const std::pair<TimeDelta, TimeDelta>& padding) {
    discard_padding_ = padding;
  }

  bool is_key_frame() const { return is_key_frame_; }
  void set_is_key_frame(bool is_key_frame) { is_key_frame_ = is_key_frame; }
  Type type() const { return type_; }
  uint32_t track_id() const { return track_id_; }

  // "unknown", "audio", "video" or "text".
  const char* GetTypeName() const;
  std::string AsHumanReadableString() const;

 private:
  DecodeTimestamp decode_timestamp_ = kNoDecodeTimestamp;
  TimeDelta timestamp_ = 0;
  TimeDelta duration_ = kNoDuration;
  uint64_t data_size_ = 0;
  std::unique_ptr<uint8_t, AlignedFreeDeleter> data_;
  uint64_t side_data_size_ = 0;
  std::unique_ptr<uint8_t, AlignedFreeDeleter> side_data_;
  std::unique_ptr<DecryptConfig> decrypt_config_;
  std::pair<TimeDelta, TimeDelta> discard_padding_{0, 0};
  bool is_key_frame_ = false;
  Type type_ = UNKNOWN;
  uint32_t track_id_ = 0;
};

using BufferQueue = std::deque<std::shared_ptr<StreamParserBuffer>>;

}  // namespace media

#endif  // MEDIA_BASE_STREAM_PARSER_BUFFER_H_
