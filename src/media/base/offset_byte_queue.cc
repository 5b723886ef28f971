/*
 * Wraps a byte queue and counts the bytes popped from it, so that data can be found by stream
 * offset. The queue's pointer and size are cached, and have to be refreshed after each push or pop
 * before offsets are resolved.
 */
#include "media/base/offset_byte_queue.h"

namespace media {

OffsetByteQueue::OffsetByteQueue() = default;
OffsetByteQueue::~OffsetByteQueue() = default;

void OffsetByteQueue::Reset() {
  queue_.Reset();
  buf_ = nullptr;
  size_ = 0;
  head_ = 0;
}

void OffsetByteQueue::Push(const uint8_t* buf, int size) {
  queue_.Push(buf, size);
  Sync();
}

void OffsetByteQueue::Peek(const uint8_t** buf, int* size) {
  *buf = size_ > 0 ? buf_ : nullptr;
  *size = size_;
}

void OffsetByteQueue::Pop(int count) {
  queue_.Pop(count);
  head_ += count;
  Sync();
}

void OffsetByteQueue::PeekAt(int64_t offset, const uint8_t** buf, int* size) {
  // With head 100 and 50 bytes queued, offset 120 gives buf_ + 20 and 30 bytes; offset 150 is the
  // tail and gives null.
  if (offset < head() || offset >= tail()) {
    *buf = nullptr;
    *size = 0;
    return;
  }
  *buf = &buf_[offset - head()];
  *size = static_cast<int>(tail() - offset);
}

bool OffsetByteQueue::Trim(int64_t max_offset) {
  if (max_offset < head_) return true;
  if (max_offset > tail()) {
    Pop(size_);
    return false;
  }
  Pop(static_cast<int>(max_offset - head_));
  return true;
}

void OffsetByteQueue::Sync() { queue_.Peek(&buf_, &size_); }

}  // namespace media
