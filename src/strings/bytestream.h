// Streaming byte interfaces that decouple a producer from where its bytes go
// (ByteSink) and a consumer from where its bytes come from (ByteSource).
//
//   char buf[64];
//   strings::CheckedArrayByteSink sink(buf, sizeof(buf));
//   strings::ArrayByteSource source(text);
//   source.CopyTo(&sink, source.Available());
//
// A producer that wants to write in place asks the sink for memory with
// GetAppendBuffer(), fills it and hands the same pointer to Append(), which
// then only advances. None of the classes are thread-safe.
#ifndef STRINGS_BYTESTREAM_H_
#define STRINGS_BYTESTREAM_H_

#include <cstddef>
#include <string>

#include "absl/strings/string_view.h"

namespace strings {

class ByteSink {
 public:
  ByteSink() = default;
  ByteSink(const ByteSink&) = delete;
  ByteSink& operator=(const ByteSink&) = delete;
  virtual ~ByteSink() = default;

  // Appends n bytes. `bytes` may point at memory returned by GetAppendBuffer().
  virtual void Append(const char* bytes, size_t n) = 0;

  // Appends `data` and then calls deleter(deleter_arg); sinks that cannot
  // adopt memory copy it first, so the caller may free it at once.
  virtual void AppendExternalMemory(absl::string_view data, void* deleter_arg,
                                    void (*deleter)(void*));

  // Smallest length for which AppendExternalMemory() is worth more than
  // Append(); the maximum size means never.
  virtual size_t MinAppendExternalMemoryLength();

  // Returns at least min_capacity bytes to write into before calling Append()
  // with the same pointer. Falls back to `scratch`. min_capacity must be at
  // least 1 and scratch_capacity at least min_capacity (fatal otherwise).
  virtual char* GetAppendBuffer(size_t min_capacity, size_t desired_capacity_hint,
                                char* scratch, size_t scratch_capacity,
                                size_t* allocated_capacity);

  virtual void Flush();

  // Null unless a subclass wants to be recognised through a private token.
  virtual const void* GetTypeId() const;
};

class ByteSource {
 public:
  ByteSource() = default;
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;
  virtual ~ByteSource() = default;

  // Bytes left to read.
  virtual size_t Available() const = 0;
  // The next contiguous fragment; empty at the end. Valid until Skip().
  virtual absl::string_view Peek() = 0;
  // Consumes n bytes; n must not exceed Available().
  virtual void Skip(size_t n) = 0;
  // Appends the next n bytes to `sink` and consumes them. A source that ends
  // early logs an error and leaves what was copied in the sink.
  virtual void CopyTo(ByteSink* sink, size_t n);
};

// Writes into a caller's array without bounds checks.
class UncheckedArrayByteSink : public ByteSink {
 public:
  explicit UncheckedArrayByteSink(char* dest) : dest_(dest) {}
  void Append(const char* bytes, size_t n) override;
  char* GetAppendBuffer(size_t min_capacity, size_t desired_capacity_hint, char* scratch,
                        size_t scratch_capacity, size_t* allocated_capacity) override;
  // The next position to be written.
  char* CurrentDestination() const { return dest_; }

 private:
  char* dest_;
};

// Writes into a caller's array of fixed capacity; excess bytes are dropped
// and remembered in Overflowed().
class CheckedArrayByteSink : public ByteSink {
 public:
  CheckedArrayByteSink(char* outbuf, size_t capacity)
      : outbuf_(outbuf), capacity_(capacity), size_(0), overflowed_(false) {}
  void Append(const char* bytes, size_t n) override;
  char* GetAppendBuffer(size_t min_capacity, size_t desired_capacity_hint, char* scratch,
                        size_t scratch_capacity, size_t* allocated_capacity) override;
  size_t NumberOfBytesWritten() const { return size_; }
  bool Overflowed() const { return overflowed_; }

 private:
  char* outbuf_;
  const size_t capacity_;
  size_t size_;
  bool overflowed_;
};

// Collects bytes in an owned array that grows by half when full.
class GrowingArrayByteSink : public ByteSink {
 public:
  explicit GrowingArrayByteSink(size_t estimated_size);
  ~GrowingArrayByteSink() override;
  void Append(const char* bytes, size_t n) override;
  char* GetAppendBuffer(size_t min_capacity, size_t desired_capacity_hint, char* scratch,
                        size_t scratch_capacity, size_t* allocated_capacity) override;
  // Hands the array (free with delete[]) and its length to the caller and
  // leaves the sink empty. Slack above a quarter is given back first.
  char* GetBuffer(size_t* nbytes);

  size_t capacity() const { return capacity_; }
  size_t size() const { return size_; }

 private:
  void Expand(size_t amount);
  void ShrinkToFit();

  size_t capacity_;
  char* buf_;
  size_t size_;
};

// Appends to a caller's string.
class StringByteSink : public ByteSink {
 public:
  explicit StringByteSink(std::string* dest) : dest_(dest) {}
  void Append(const char* bytes, size_t n) override;
  char* GetAppendBuffer(size_t min_capacity, size_t desired_capacity_hint, char* scratch,
                        size_t scratch_capacity, size_t* allocated_capacity) override;

 private:
  std::string* dest_;
};

// Discards everything.
class NullByteSink : public ByteSink {
 public:
  void Append(const char* bytes, size_t n) override {}
};

// Reads a byte range that the caller keeps alive.
class ArrayByteSource : public ByteSource {
 public:
  explicit ArrayByteSource(absl::string_view s) : ptr_(s.data()), left_(s.size()) {}
  size_t Available() const override { return left_; }
  absl::string_view Peek() override { return absl::string_view(ptr_, left_); }
  void Skip(size_t n) override;

 private:
  const char* ptr_;
  size_t left_;
};

// Reads at most `limit` bytes of another source.
class LimitByteSource : public ByteSource {
 public:
  LimitByteSource(ByteSource* source, size_t limit) : source_(source), limit_(limit) {}
  size_t Available() const override;
  absl::string_view Peek() override;
  void Skip(size_t n) override;
  void CopyTo(ByteSink* sink, size_t n) override;

 private:
  ByteSource* source_;
  size_t limit_;
};

}  // namespace strings

#endif  // STRINGS_BYTESTREAM_H_
