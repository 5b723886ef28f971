/*
 * Buffers bytes in one contiguous block: Push appends, Peek exposes the unread part and Pop drops
 * bytes from its front. Push may move or replace the storage, so a pointer from Peek must not be
 * used after it.
 */
#include "media/base/byte_queue.h"

#include <cstring>

#include "media/base/media_log.h"

namespace media {

namespace {
constexpr size_t kDefaultQueueSize = 1024;
}  // namespace

ByteQueue::ByteQueue() : buffer_(new uint8_t[kDefaultQueueSize]), size_(kDefaultQueueSize) {}

ByteQueue::~ByteQueue() = default;

void ByteQueue::Reset() {
  offset_ = 0;
  used_ = 0;
}

void ByteQueue::Push(const uint8_t* data, int size) {
  MEDIA_CHECK(size >= 0);
  MEDIA_CHECK(data || size == 0);
  const size_t size_needed = static_cast<size_t>(used_) + size;

  if (size_needed > size_) {
    // With 1000 bytes used of 1024, pushing 2000 needs 3000, so the size doubles to 2048 and then
    // 4096. Doubling that wraps around fails the check below.
    size_t new_size = 2 * size_;
    while (size_needed > new_size && new_size > size_) new_size *= 2;
    MEDIA_CHECK(new_size > size_);
    std::unique_ptr<uint8_t[]> new_buffer(new uint8_t[new_size]);
    if (used_ > 0) memcpy(new_buffer.get(), front(), used_);
    buffer_ = std::move(new_buffer);
    size_ = new_size;
    offset_ = 0;
  } else if (offset_ + used_ + size > size_) {
    // Old and new positions can overlap, which memcpy does not allow.
    memmove(buffer_.get(), front(), used_);
    offset_ = 0;
  }

  if (size > 0) memcpy(buffer_.get() + offset_ + used_, data, size);
  used_ += size;
}

void ByteQueue::Peek(const uint8_t** data, int* size) const {
  *data = front();
  *size = used_;
}

void ByteQueue::Pop(int count) {
  MEDIA_CHECK(count >= 0 && count <= used_);
  offset_ += count;
  used_ -= count;
  // Reaching the end means the queue is empty, so the whole buffer becomes usable again without
  // moving bytes.
  if (offset_ == size_) offset_ = 0;
}

}  // namespace media
