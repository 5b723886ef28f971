/*
 * Builds demuxed samples that own aligned, padded copies of their bytes, and describes them as
 * text. The factories all go through one constructor, where a null data pointer selects the
 * end-of-stream form. Since that state is recognised by the missing data block alone, a sample
 * with a valid pointer but zero bytes still gets a block and remains an ordinary sample.
 */
#include "media/base/stream_parser_buffer.h"

#include <cstring>
#include <sstream>

#include "media/base/media_log.h"

namespace media {
namespace {

// A zero-padded copy in a 32-byte aligned block.
std::unique_ptr<uint8_t, StreamParserBuffer::AlignedFreeDeleter> AlignedCopy(const uint8_t* src,
                                                                            size_t size) {
  void* block = nullptr;
  // The padding is added even for size 0, so the block is never empty: 100 bytes of data take 132.
  const size_t total = size + StreamParserBuffer::kPaddingSize;
  if (posix_memalign(&block, 32, total) != 0 || block == nullptr) {
    MEDIA_CHECK(false) << "out of memory for a sample of " << size << " bytes";
  }
  uint8_t* bytes = static_cast<uint8_t*>(block);
  if (size > 0 && src != nullptr) memcpy(bytes, src, size);
  memset(bytes + size, 0, StreamParserBuffer::kPaddingSize);
  // Memory from posix_memalign must be released with free, hence the custom deleter instead of the
  // default delete.
  return std::unique_ptr<uint8_t, StreamParserBuffer::AlignedFreeDeleter>(bytes);
}

}  // namespace

std::shared_ptr<StreamParserBuffer> StreamParserBuffer::CreateEOSBuffer() {
  auto buffer =
      std::make_shared<StreamParserBuffer>(nullptr, 0, nullptr, 0, false, UNKNOWN, 0);
  // Replaces the kNoDuration default, so an end-of-stream marker has a real duration of zero.
  buffer->duration_ = 0;
  return buffer;
}

std::shared_ptr<StreamParserBuffer> StreamParserBuffer::CopyFrom(const uint8_t* data,
                                                                 int data_size,
                                                                 bool is_key_frame, Type type,
                                                                 uint32_t track_id) {
  return std::make_shared<StreamParserBuffer>(data, data_size, nullptr, 0, is_key_frame, type,
                                              track_id);
}

std::shared_ptr<StreamParserBuffer> StreamParserBuffer::CopyFrom(
    const uint8_t* data, int data_size, const uint8_t* side_data, int side_data_size,
    bool is_key_frame, Type type, uint32_t track_id) {
  return std::make_shared<StreamParserBuffer>(data, data_size, side_data, side_data_size,
                                              is_key_frame, type, track_id);
}

StreamParserBuffer::StreamParserBuffer(const uint8_t* data, int data_size,
                                       const uint8_t* side_data, int side_data_size,
                                       bool is_key_frame, Type type, uint32_t track_id)
    : data_size_(data_size > 0 ? static_cast<uint64_t>(data_size) : 0),
      side_data_size_(side_data_size > 0 ? static_cast<uint64_t>(side_data_size) : 0),
      is_key_frame_(is_key_frame),
      type_(type),
      track_id_(track_id) {
  // Returning here leaves data_ null, which is what end_of_stream() tests. Sizes were clamped
  // above, so a negative data_size counts as 0.
  if (!data) {
    MEDIA_CHECK(data_size_ == 0u);
    MEDIA_CHECK(!side_data);
    return;
  }
  data_ = AlignedCopy(data, data_size_);
  if (!side_data) {
    MEDIA_CHECK(side_data_size == 0u);
  }
  // Unlike the main data, side data of size 0 gets no block, so side_data() is null even if a
  // pointer was passed.
  if (side_data_size_ > 0) side_data_ = AlignedCopy(side_data, side_data_size_);
}

DecodeTimestamp StreamParserBuffer::GetDecodeTimestamp() const {
  // The fallback is evaluated on each call, so a later set_timestamp() also moves the decode time
  // until one is set explicitly.
  return decode_timestamp_ == kNoDecodeTimestamp ? timestamp_ : decode_timestamp_;
}

const char* StreamParserBuffer::GetTypeName() const {
  switch (type_) {
    case UNKNOWN:
      return "unknown";
    case AUDIO:
      return "audio";
    case VIDEO:
      return "video";
    case TEXT:
      return "text";
  }
  // Reached only by a value outside the enum; the switch has no default.
  MEDIA_NOTREACHED();
  return "";
}

std::string StreamParserBuffer::AsHumanReadableString() const {
  if (end_of_stream()) return "end of stream";
  std::ostringstream s;
  // Unset times print as their raw sentinel numbers. Discard padding is divided by 1000 with
  // integer division, so 1500 prints as 1.
  s << "type " << GetTypeName() << " timestamp: " << timestamp_ << " decode_timestamp "
    << decode_timestamp_ << " duration: " << duration_ << " data_size: " << data_size_
    << " side_data_size: " << side_data_size_ << " is_key_frame: " << is_key_frame_
    << " encrypted: " << (decrypt_config_ != nullptr) << " discard_padding (ms): ("
    << discard_padding_.first / 1000 << ", " << discard_padding_.second / 1000 << ")";
  if (decrypt_config_) {
    s << " decrypt:";
    decrypt_config_->Print(s);
  }
  return s.str();
}

}  // namespace media
