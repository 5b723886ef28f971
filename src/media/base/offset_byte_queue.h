// A `ByteQueue` addressed by absolute stream offsets: the fragmented-MP4
// parser keeps its input here and finds boxes by their file offset.
#ifndef MEDIA_BASE_OFFSET_BYTE_QUEUE_H_
#define MEDIA_BASE_OFFSET_BYTE_QUEUE_H_

#include <cstdint>

#include "media/base/byte_queue.h"

namespace media {

class OffsetByteQueue {
 public:
  OffsetByteQueue();
  ~OffsetByteQueue();

  OffsetByteQueue(const OffsetByteQueue&) = delete;
  OffsetByteQueue& operator=(const OffsetByteQueue&) = delete;

  // Empties the queue and sets head to 0.
  void Reset();
  void Push(const uint8_t* buf, int size);
  // The first queued byte (null when empty) and the queued count.
  void Peek(const uint8_t** buf, int* size);
  void Pop(int count);

  // For head <= offset < tail: the byte at stream offset `offset` and the
  // number of bytes from there to the tail; otherwise null and 0.
  void PeekAt(int64_t offset, const uint8_t** buf, int* size);

  // Drops the bytes before stream offset `max_offset`. False when
  // `max_offset` lies beyond the tail (everything is dropped then).
  bool Trim(int64_t max_offset);

  int64_t head() const { return head_; }
  int64_t tail() const { return head_ + size_; }

 private:
  // Refreshes the cached pointer and count from the queue.
  void Sync();

  ByteQueue queue_;
  const uint8_t* buf_ = nullptr;
  int size_ = 0;
  int64_t head_ = 0;
};

}  // namespace media

#endif  // MEDIA_BASE_OFFSET_BYTE_QUEUE_H_
