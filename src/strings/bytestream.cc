/*
 * Moves bytes from sources to sinks without needless copies. A source exposes its next fragment
 * through Peek() and drops it with Skip(), and CopyTo() feeds such fragments to a sink's Append().
 * A producer can also ask a sink for a buffer, write into it and pass the same pointer to
 * Append(); the array sinks then recognise their own memory and only advance their position. That
 * Append() should come before other calls on the sink, which may move its position or its memory.
 */
#include "strings/bytestream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "absl/base/internal/raw_logging.h"

namespace strings {
namespace {

// Asking for no room, or offering less scratch than asked for, is a
// programming error.
void CheckAppendBufferArguments(size_t min_capacity, size_t scratch_capacity) {
  ABSL_RAW_CHECK(min_capacity >= 1, "GetAppendBuffer needs room for at least one byte");
  ABSL_RAW_CHECK(scratch_capacity >= min_capacity, "scratch buffer is smaller than min_capacity");
}

}  // namespace

// The default copies the data and releases it at once, so the memory is not needed after the call.
// A null deleter means there is nothing to release.
void ByteSink::AppendExternalMemory(absl::string_view data, void* deleter_arg,
                                    void (*deleter)(void*)) {
  Append(data.data(), data.size());
  if (deleter != nullptr) deleter(deleter_arg);
}

size_t ByteSink::MinAppendExternalMemoryLength() { return std::numeric_limits<size_t>::max(); }

char* ByteSink::GetAppendBuffer(size_t min_capacity, size_t desired_capacity_hint, char* scratch,
                                size_t scratch_capacity, size_t* allocated_capacity) {
  CheckAppendBufferArguments(min_capacity, scratch_capacity);
  *allocated_capacity = scratch_capacity;
  return scratch;
}

void ByteSink::Flush() {}

const void* ByteSink::GetTypeId() const { return nullptr; }

// With n = 10 and fragments of 4 bytes, this appends 4, 4 and 2. If the source runs dry first, the
// sink keeps the bytes already copied and an error is logged.
void ByteSource::CopyTo(ByteSink* sink, size_t n) {
  while (n > 0) {
    absl::string_view fragment = Peek();
    if (fragment.empty()) {
      ABSL_RAW_LOG(ERROR, "ByteSource::CopyTo() overran input.");
      break;
    }
    const size_t take = std::min(fragment.size(), n);
    sink->Append(fragment.data(), take);
    Skip(take);
    n -= take;
  }
}

void UncheckedArrayByteSink::Append(const char* bytes, size_t n) {
  // Bytes written through GetAppendBuffer() are already in place, and memcpy must not be given
  // overlapping ranges.
  if (bytes != dest_ && n > 0) std::memcpy(dest_, bytes, n);
  dest_ += n;
}

char* UncheckedArrayByteSink::GetAppendBuffer(size_t min_capacity, size_t desired_capacity_hint,
                                              char* scratch, size_t scratch_capacity,
                                              size_t* allocated_capacity) {
  CheckAppendBufferArguments(min_capacity, scratch_capacity);
  *allocated_capacity = std::max(min_capacity, desired_capacity_hint);
  return dest_;
}

// Keeps what fits: with capacity 10 and size 8, appending 5 bytes stores 2 and sets overflowed_.
// Since size_ never exceeds capacity_ here, the subtraction cannot wrap.
void CheckedArrayByteSink::Append(const char* bytes, size_t n) {
  const size_t room = capacity_ - size_;
  if (n > room) {
    n = room;
    overflowed_ = true;
  }
  if (n > 0 && bytes != outbuf_ + size_) std::memcpy(outbuf_ + size_, bytes, n);
  size_ += n;
}

char* CheckedArrayByteSink::GetAppendBuffer(size_t min_capacity, size_t desired_capacity_hint,
                                            char* scratch, size_t scratch_capacity,
                                            size_t* allocated_capacity) {
  CheckAppendBufferArguments(min_capacity, scratch_capacity);
  const size_t room = capacity_ - size_;
  // When the remaining room is too small the caller gets its scratch buffer, and the later
  // Append() truncates as usual.
  if (room >= min_capacity) {
    *allocated_capacity = room;
    return outbuf_ + size_;
  }
  *allocated_capacity = scratch_capacity;
  return scratch;
}

GrowingArrayByteSink::GrowingArrayByteSink(size_t estimated_size)
    : capacity_(estimated_size), buf_(new char[estimated_size]()), size_(0) {}

GrowingArrayByteSink::~GrowingArrayByteSink() { delete[] buf_; }

void GrowingArrayByteSink::Append(const char* bytes, size_t n) {
  const size_t room = capacity_ - size_;
  if (room < n) Expand(n - room);
  if (n > 0 && bytes != buf_ + size_) std::memcpy(buf_ + size_, bytes, n);
  size_ += n;
}

char* GrowingArrayByteSink::GetAppendBuffer(size_t min_capacity, size_t desired_capacity_hint,
                                            char* scratch, size_t scratch_capacity,
                                            size_t* allocated_capacity) {
  CheckAppendBufferArguments(min_capacity, scratch_capacity);
  const size_t room = capacity_ - size_;
  // With capacity 100, size 90, a minimum of 20 and a hint of 50, this asks for 40 more. Expand()
  // grows to 150, leaving 60 bytes to offer.
  if (room < min_capacity) Expand(std::max(min_capacity, desired_capacity_hint) - room);
  *allocated_capacity = capacity_ - size_;
  return buf_ + size_;
}

// Passes ownership to the caller, who must free the result with delete[]. The sink is left empty
// but usable, as the next Append() allocates again.
char* GrowingArrayByteSink::GetBuffer(size_t* nbytes) {
  ShrinkToFit();
  char* result = buf_;
  *nbytes = size_;
  buf_ = nullptr;
  capacity_ = 0;
  size_ = 0;
  return result;
}

void GrowingArrayByteSink::Expand(size_t amount) {
  // Growing by at least half keeps the total copying proportional to the final size over many
  // small appends.
  const size_t new_capacity = std::max(capacity_ + amount, capacity_ * 3 / 2);
  char* bigger = new char[new_capacity]();
  if (size_ > 0) std::memcpy(bigger, buf_, size_);
  delete[] buf_;
  buf_ = bigger;
  capacity_ = new_capacity;
}

void GrowingArrayByteSink::ShrinkToFit() {
  // Reallocates only when it saves enough: a capacity of 1000 shrinks for 700 bytes but not for
  // 800.
  if (capacity_ <= 256 || size_ >= capacity_ * 3 / 4) return;
  char* exact = new char[size_];
  if (size_ > 0) std::memcpy(exact, buf_, size_);
  delete[] buf_;
  buf_ = exact;
  capacity_ = size_;
}

void StringByteSink::Append(const char* bytes, size_t n) { dest_->append(bytes, n); }

char* StringByteSink::GetAppendBuffer(size_t min_capacity, size_t desired_capacity_hint,
                                      char* scratch, size_t scratch_capacity,
                                      size_t* allocated_capacity) {
  *allocated_capacity = scratch_capacity;
  return scratch;
}

// Nothing is clamped here, so n must not exceed the bytes left.
void ArrayByteSource::Skip(size_t n) {
  ptr_ += n;
  left_ -= n;
}

size_t LimitByteSource::Available() const { return std::min(limit_, source_->Available()); }

absl::string_view LimitByteSource::Peek() {
  absl::string_view fragment = source_->Peek();
  if (fragment.size() > limit_) fragment = fragment.substr(0, limit_);
  return fragment;
}

void LimitByteSource::Skip(size_t n) {
  source_->Skip(n);
  limit_ -= n;
}

// Hands over to the source's own CopyTo(), and lowers the limit by n, which must not be greater
// than limit_.
void LimitByteSource::CopyTo(ByteSink* sink, size_t n) {
  source_->CopyTo(sink, n);
  limit_ -= n;
}

}  // namespace strings
