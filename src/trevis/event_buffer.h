// Per-thread (or per-task) event storage of the tracing runtime and the
// writer of its parts into a trace stream.
//
// An EventBuffer is a singly linked list of fixed-size chunks of 32-bit
// slots. Only the owning thread appends (AddSlots + fill + Commit); any
// thread may save: it reads the committed count of a chunk (release/acquire
// hand-off) and then the slots it covers. Chunks are never moved or resized.
#ifndef TREVIS_EVENT_BUFFER_H_
#define TREVIS_EVENT_BUFFER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace trevis {

constexpr uint32_t kNullStringId = 0xFFFFFFFF;

// Counts and writes bytes into a trace stream; every chunk and part starts
// on a multiple of 4 bytes from the start of the save.
class OutputBuffer {
 public:
  struct ChunkHeader {
    uint32_t chunk_id = 0;
    uint32_t chunk_type = 0;
    uint32_t chunk_length = 0;  // computed by StartChunk
    uint32_t start_time = 0;
    uint32_t end_time = 0;
    uint32_t part_count = 0;    // computed by StartChunk
  };
  struct PartHeader {
    uint32_t part_type = 0;
    uint32_t offset = 0;  // computed by StartChunk
    uint32_t length = 0;  // data bytes, not rounded
  };

  static constexpr uint32_t kJsonFileHeaderPart = 0x10000;
  static constexpr uint32_t kStringTablePart = 0x30000;
  static constexpr uint32_t kEventBufferPart = 0x20002;

  explicit OutputBuffer(std::ostream* out) : out_(out) {}

  // Fills the parts' offsets and the chunk length, then writes the chunk
  // header and the part headers.
  void StartChunk(ChunkHeader* chunk, PartHeader* parts, uint32_t part_count);
  void Write(const void* data, size_t n);
  void WriteWord(uint32_t word);
  // Zero bytes up to the next multiple of 4.
  void Align();
  uint64_t bytes_written() const { return written_; }

 private:
  std::ostream* out_;
  uint64_t written_ = 0;
};

// The texts referenced by one buffer's events; the id of a text is its index.
class StringTable {
 public:
  // kNullStringId for a null or empty text.
  uint32_t GetStringId(const char* text);
  void Clear();
  void PopulateHeader(OutputBuffer::PartHeader* header);
  // Writes the strings the header counts; false when there are fewer.
  bool WriteTo(const OutputBuffer::PartHeader& header, OutputBuffer* output);

 private:
  std::mutex mu_;
  std::vector<std::string> strings_;
  absl::flat_hash_map<std::string, uint32_t> ids_;
};

class EventBuffer {
 public:
  // Chunks of size_bytes / 4 slots (256 below 1024 bytes).
  explicit EventBuffer(size_t size_bytes);
  ~EventBuffer();
  EventBuffer(const EventBuffer&) = delete;
  EventBuffer& operator=(const EventBuffer&) = delete;

  // Reserves n consecutive slots of one chunk; n must not exceed capacity().
  uint32_t* AddSlots(size_t n) {
    Chunk* tail = tail_;
    if (tail->used + n > tail->capacity) return ExpandAndAddSlots(n);
    uint32_t* slots = tail->slots + tail->used;
    tail->used += n;
    return slots;
  }
  // Publishes the slots filled since the last commit.
  void Commit() { tail_->committed.store(tail_->used, std::memory_order_release); }

  // Turns what was recorded so far (the zone assignment) into the prefix
  // written before the events of every save. Call before the buffer is
  // shared.
  void FreezePrefixSlots();

  void PopulateHeader(OutputBuffer::PartHeader* header);
  // Writes the prefix and the committed, not yet dropped slots that the
  // header counts; with `drop` they are dropped from memory. A null output
  // writes nothing. Callers serialise WriteTo calls on one buffer.
  bool WriteTo(const OutputBuffer::PartHeader& header, OutputBuffer* output, bool drop);

  StringTable* string_table() { return &string_table_; }
  uint64_t capacity() const { return capacity_; }
  void MarkThreadEnded() { thread_ended_.exchange(true); }
  bool thread_ended() const { return thread_ended_.load(); }

  // For tests: the number of linked chunks and the committed count of each.
  std::vector<uint64_t> CommittedPerChunkForTesting() const;

 private:
  struct Chunk {
    explicit Chunk(uint64_t cap) : capacity(cap), slots(new uint32_t[cap]) {}
    ~Chunk() { delete[] slots; }
    const uint64_t capacity;
    uint64_t used = 0;
    uint32_t* const slots;
    std::atomic<uint64_t> committed{0};
    std::atomic<Chunk*> next{nullptr};
    uint64_t skipped = 0;
  };

  uint32_t* ExpandAndAddSlots(size_t n);

  StringTable string_table_;
  const uint64_t capacity_;
  std::atomic<bool> thread_ended_{false};
  std::vector<uint32_t> prefix_;
  Chunk* head_;
  Chunk* tail_;
};

}  // namespace trevis

#endif  // TREVIS_EVENT_BUFFER_H_
