/*
 * Turns integers and strings into big-endian bytes and back over a shared byte stream, with each
 * reader and writer passing explicit offsets from its own position. Typed reads funnel into
 * ReadBytes and typed writes into WriteBytes, which check for a null stream, translate stream
 * errors into statuses and advance the position only on success. PutData joins the two sides and
 * lets the streams copy directly when both are files.
 */
#include "atoms/binary_stream.h"

#include <algorithm>
#include <utility>

#include "base/stringprintf.h"

namespace dioptra {
namespace {

// Bounds the memory PutData needs, however long the copied range is.
constexpr uint64_t kCopyChunk = 1048576;
// Larger reads are checked against the stream's size before the buffer is
// allocated.
constexpr uint64_t kUncheckedReadLimit = 64 * 1024;

// Shifts in one byte at a time, most significant first: the bytes 01 02 give 0x0102, which is 258.
// With three bytes in a uint32_t the top byte stays 0.
template <typename T, int kBytes>
T DecodeBigEndian(const unsigned char* p) {
  T value = 0;
  for (int i = 0; i < kBytes; ++i) value = static_cast<T>((value << 8) | p[i]);
  return value;
}

// Fills the output from its last byte backwards, taking the low byte each time, so 258 in two
// bytes becomes 01 02. Bits above kBytes bytes are dropped.
template <typename T, int kBytes>
void EncodeBigEndian(T value, char* out) {
  for (int i = kBytes - 1; i >= 0; --i) {
    out[i] = static_cast<char>(value & 0xff);
    value = static_cast<T>(value >> 8);
  }
}

}  // namespace

BinaryReaderImpl::BinaryReaderImpl(std::shared_ptr<ByteStream> stream, uint64_t position)
    : stream_(std::move(stream)), position_(position) {}

FormatStatus BinaryReaderImpl::Failure(const char* operation, const std::string& reason) const {
  return FormatStatus(FORMAT_FILE_UNEXPECTED_EOF,
                      StringPrintf("BinaryReaderImpl error in %s: %s", operation, reason.c_str()));
}

uint64_t BinaryReaderImpl::Size() {
  uint64_t size = 0;
  if (stream_ == nullptr || !stream_->Size(&size)) return 0;
  return size;
}

// The end itself is a valid position, where only empty reads succeed. A refused seek leaves the
// position as it was.
FormatStatus BinaryReaderImpl::Seek(uint64_t pos) {
  if (stream_ == nullptr) return Failure("Seek", "no stream");
  uint64_t size = 0;
  if (!stream_->Size(&size)) return Failure("Seek", stream_->error());
  if (pos > size) return Failure("Seek", "position beyond the end of the stream");
  position_ = pos;
  return FormatOk();
}

// The clone shares ownership of the stream, which therefore stays alive as long as one of its
// readers does.
std::unique_ptr<BinaryReader> BinaryReaderImpl::Clone() {
  return std::make_unique<BinaryReaderImpl>(stream_, position_);
}

// After a failure the position still points at the start of the failed read, and the typed readers
// return before they touch *value.
FormatStatus BinaryReaderImpl::ReadBytes(const char* operation, char* data, size_t n) {
  if (stream_ == nullptr) return Failure(operation, "no stream");
  if (!stream_->ReadAt(position_, data, n)) return Failure(operation, stream_->error());
  position_ += n;
  return FormatOk();
}

FormatStatus BinaryReaderImpl::ReadUInt8(uint8_t* value) {
  unsigned char b[1];
  DIOPTRA_RETURN_IF_ERROR(ReadBytes("ReadUInt8", reinterpret_cast<char*>(b), 1));
  *value = b[0];
  return FormatOk();
}

FormatStatus BinaryReaderImpl::ReadUInt16(uint16_t* value) {
  unsigned char b[2];
  DIOPTRA_RETURN_IF_ERROR(ReadBytes("ReadUInt16", reinterpret_cast<char*>(b), 2));
  *value = DecodeBigEndian<uint16_t, 2>(b);
  return FormatOk();
}

FormatStatus BinaryReaderImpl::ReadUInt24(uint32_t* value) {
  unsigned char b[3];
  DIOPTRA_RETURN_IF_ERROR(ReadBytes("ReadUInt24", reinterpret_cast<char*>(b), 3));
  *value = DecodeBigEndian<uint32_t, 3>(b);
  return FormatOk();
}

FormatStatus BinaryReaderImpl::ReadUInt32(uint32_t* value) {
  unsigned char b[4];
  DIOPTRA_RETURN_IF_ERROR(ReadBytes("ReadUInt32", reinterpret_cast<char*>(b), 4));
  *value = DecodeBigEndian<uint32_t, 4>(b);
  return FormatOk();
}

FormatStatus BinaryReaderImpl::ReadUInt64(uint64_t* value) {
  unsigned char b[8];
  DIOPTRA_RETURN_IF_ERROR(ReadBytes("ReadUInt64", reinterpret_cast<char*>(b), 8));
  *value = DecodeBigEndian<uint64_t, 8>(b);
  return FormatOk();
}

// Requests up to 64 KiB skip the size query: the string is resized at once and the read itself
// detects the end. After such a failure *str already has the requested length, so its contents
// should not be used.
FormatStatus BinaryReaderImpl::ReadString(std::string* str, uint64_t length) {
  if (stream_ == nullptr) return Failure("ReadString", "no stream");
  if (length > kUncheckedReadLimit) {
    uint64_t size = 0;
    if (!stream_->Size(&size)) return Failure("ReadString", stream_->error());
    // The first test keeps the subtraction from wrapping, and subtracting avoids an overflow in
    // position plus length. With a size of 100000 and a position of 40000, a length of 70000 fails
    // because only 60000 bytes are left.
    if (position_ > size || length > size - position_) {
      return Failure("ReadString", StringPrintf("%llu bytes requested beyond the end of the stream",
                                                static_cast<unsigned long long>(length)));
    }
  }
  str->resize(static_cast<size_t>(length));
  if (length == 0) return FormatOk();
  return ReadBytes("ReadString", &(*str)[0], static_cast<size_t>(length));
}

// Open returns a stream object even when the file cannot be opened; that stream holds the system's
// error text, which the first failing operation then reports.
FileBinaryReader::FileBinaryReader(const std::string& path)
    : BinaryReaderImpl(FileByteStream::Open(path, FileByteStream::kRead)) {}

MemoryBinaryReader::MemoryBinaryReader(const std::string& bytes)
    : BinaryReaderImpl(std::make_shared<StringByteStream>(bytes)) {}

BinaryWriterImpl::BinaryWriterImpl(std::shared_ptr<ByteStream> stream, uint64_t position)
    : stream_(std::move(stream)), position_(position) {}

// failed_ is never cleared, not even by Seek, so one check after a run of writes shows whether a
// write among them was reported as failed.
int64_t BinaryWriterImpl::Tell() const {
  if (stream_ == nullptr || failed_) return -1;
  return static_cast<int64_t>(position_);
}

// There is no check against the end, unlike in the reader. Writing past it leaves a gap that reads
// as zeros, in memory as in a file.
FormatStatus BinaryWriterImpl::Seek(uint64_t pos) {
  if (stream_ == nullptr) {
    return FormatStatus(FORMAT_UNEXPECTED_ERROR, "stream may not be null in Seek");
  }
  position_ = pos;
  return FormatOk();
}

FormatStatus BinaryWriterImpl::WriteBytes(const char* operation, const char* data, size_t n) {
  if (stream_ == nullptr) {
    return FormatStatus(FORMAT_UNEXPECTED_ERROR,
                        StringPrintf("stream may not be null in %s", operation));
  }
  // A file stream gathers small writes before they reach the file, so an error such as a full disk
  // may be reported by a later call than the one that supplied the bytes.
  if (!stream_->WriteAt(position_, data, n)) {
    failed_ = true;
    return FormatStatus(FORMAT_FILE_WRITE_ERROR,
                        StringPrintf("BinaryWriterImpl error in %s: %s", operation,
                                     stream_->error().c_str()));
  }
  position_ += n;
  return FormatOk();
}

FormatStatus BinaryWriterImpl::PutUInt8(uint8_t value) {
  const char b = static_cast<char>(value);
  return WriteBytes("PutUInt8", &b, 1);
}

FormatStatus BinaryWriterImpl::PutUInt16(uint16_t value) {
  char b[2];
  EncodeBigEndian<uint16_t, 2>(value, b);
  return WriteBytes("PutUInt16", b, 2);
}

FormatStatus BinaryWriterImpl::PutUInt24(uint32_t value) {
  char b[3];
  EncodeBigEndian<uint32_t, 3>(value & 0xffffff, b);
  return WriteBytes("PutUInt24", b, 3);
}

FormatStatus BinaryWriterImpl::PutUInt32(uint32_t value) {
  char b[4];
  EncodeBigEndian<uint32_t, 4>(value, b);
  return WriteBytes("PutUInt32", b, 4);
}

FormatStatus BinaryWriterImpl::PutUInt64(uint64_t value) {
  char b[8];
  EncodeBigEndian<uint64_t, 8>(value, b);
  return WriteBytes("PutUInt64", b, 8);
}

FormatStatus BinaryWriterImpl::PutString(const std::string& str) {
  return WriteBytes("PutString", str.data(), str.size());
}

FormatStatus BinaryWriterImpl::PutData(BinaryReader* reader, uint64_t length) {
  if (stream_ == nullptr) {
    return FormatStatus(FORMAT_UNEXPECTED_ERROR, "stream may not be null in PutData");
  }
  // File to file: let the kernel copy.
  auto* source = dynamic_cast<BinaryReaderImpl*>(reader);
  // Stays null for another kind of reader, a reader without a stream or one over memory; those
  // cases take the buffered loop below.
  auto* from_file =
      source != nullptr ? dynamic_cast<FileByteStream*>(source->stream().get()) : nullptr;
  auto* to_file = dynamic_cast<FileByteStream*>(stream_.get());
  // A reader over this writer's own stream also goes through the buffer.
  if (from_file != nullptr && to_file != nullptr && from_file != to_file) {
    const uint64_t start = reader->Tell();
    uint64_t size = 0;
    // Checked up front so that a range running past the source's end fails before a byte is
    // written. The buffered loop, in contrast, may have written earlier chunks by the time it
    // meets the end.
    if (!from_file->Size(&size) || start > size || length > size - start) {
      return FormatStatus(FORMAT_FILE_UNEXPECTED_EOF,
                          "BinaryReaderImpl error in ReadString: unexpected end of file");
    }
    // On failure part of the range may already be in the output, while position_ still marks its
    // start.
    if (!to_file->CopyRangeFrom(from_file, start, position_, length)) {
      failed_ = true;
      return FormatStatus(FORMAT_FILE_WRITE_ERROR,
                          StringPrintf("BinaryWriterImpl error in PutData: %s",
                                       to_file->error().c_str()));
    }
    position_ += length;
    // The copy works with explicit offsets and does not move the reader, so it is advanced here to
    // match the buffered path.
    return reader->Seek(start + length);
  }
  std::string buffer;
  while (length > 0) {
    // A length of 2621440 goes out as two chunks of 1048576 and a last one of 524288.
    const uint64_t chunk = std::min(length, kCopyChunk);
    DIOPTRA_RETURN_IF_ERROR(reader->ReadString(&buffer, chunk));
    DIOPTRA_RETURN_IF_ERROR(WriteBytes("PutData", buffer.data(), buffer.size()));
    length -= chunk;
  }
  return FormatOk();
}

FileBinaryWriter::FileBinaryWriter(const std::string& path)
    : BinaryWriterImpl(FileByteStream::Open(path, FileByteStream::kCreateTruncate)) {}

MemoryBinaryWriter::MemoryBinaryWriter(size_t capacity)
    : BinaryWriterImpl(std::make_shared<StringByteStream>()) {
  // The cast holds because the constructor has just created the stream as a StringByteStream;
  // GetContents and TakeContents rely on the same.
  static_cast<StringByteStream&>(*stream()).Reserve(capacity);
}

std::string MemoryBinaryWriter::GetContents() const {
  if (stream() == nullptr) return std::string();
  return static_cast<const StringByteStream&>(*stream()).contents();
}

// The write position is not reset by the handover, so a writer that is to be filled again from the
// start needs Seek(0) first.
std::string MemoryBinaryWriter::TakeContents() {
  if (stream() == nullptr) return std::string();
  return static_cast<StringByteStream&>(*stream()).TakeContents();
}

}  // namespace dioptra
