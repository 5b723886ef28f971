// A growable FIFO of bytes for push parsers: data is appended as it arrives
// and dropped from the front once parsed.
//
//   media::ByteQueue queue;
//   queue.Push(data, size);
//   const uint8_t* head; int available;
//   queue.Peek(&head, &available);
//   queue.Pop(consumed);
#ifndef MEDIA_BASE_BYTE_QUEUE_H_
#define MEDIA_BASE_BYTE_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace media {

class ByteQueue {
 public:
  ByteQueue();
  ~ByteQueue();

  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;

  // Empties the queue; the buffer keeps its size.
  void Reset();
  // Appends `size` bytes, growing the buffer by doubling when needed.
  void Push(const uint8_t* data, int size);
  // The first queued byte and the number of queued bytes.
  void Peek(const uint8_t** data, int* size) const;
  // Drops `count` bytes from the front; `count` must not exceed the queued count.
  void Pop(int count);

  const uint8_t* front() const { return buffer_.get() + offset_; }
  size_t buffer_size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> buffer_;
  size_t size_;
  size_t offset_ = 0;
  int used_ = 0;
};

}  // namespace media

#endif  // MEDIA_BASE_BYTE_QUEUE_H_
