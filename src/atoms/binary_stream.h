// Big-endian binary readers and writers for the box tree, over files or
// memory. Every reader keeps its own position over a shared byte stream, so a
// Clone() reads independently of its original; this is how unknown boxes (the
// media data above all) are kept as a position and a size and copied later
// instead of being loaded.
//
//   dioptra::FileBinaryReader reader(path);
//   uint32_t size;
//   DIOPTRA_RETURN_IF_ERROR(reader.ReadUInt32(&size));
//
//   dioptra::MemoryBinaryWriter writer;
//   writer.PutUInt32(size);
//   std::string bytes = writer.GetContents();
//
// Failures of the underlying stream come back as code 4 (reader) or 5 (writer)
// with "BinaryReaderImpl error in <operation>: <reason>". Readers and writers
// belong to one thread at a time, clones included.
#ifndef ATOMS_BINARY_STREAM_H_
#define ATOMS_BINARY_STREAM_H_

#include <cstdint>
#include <memory>
#include <string>

#include "atoms/byte_stream.h"
#include "atoms/format_status.h"

namespace dioptra {

class BinaryReader {
 public:
  virtual ~BinaryReader() = default;
  // The stream's length in bytes (0 when it cannot be determined).
  virtual uint64_t Size() = 0;
  virtual uint64_t Tell() const = 0;
  // Fails for a position past the end of the stream.
  virtual FormatStatus Seek(uint64_t pos) = 0;
  // A reader over the same stream, starting at this reader's position.
  virtual std::unique_ptr<BinaryReader> Clone() = 0;
  virtual FormatStatus ReadUInt8(uint8_t* value) = 0;
  virtual FormatStatus ReadUInt16(uint16_t* value) = 0;
  // Three bytes; the top byte of the result is 0.
  virtual FormatStatus ReadUInt24(uint32_t* value) = 0;
  virtual FormatStatus ReadUInt32(uint32_t* value) = 0;
  virtual FormatStatus ReadUInt64(uint64_t* value) = 0;
  // Exactly `length` bytes into *str. A length beyond the end of the stream
  // fails before anything is allocated.
  virtual FormatStatus ReadString(std::string* str, uint64_t length) = 0;
};

class BinaryReaderImpl : public BinaryReader {
 public:
  // A null stream makes every operation fail.
  explicit BinaryReaderImpl(std::shared_ptr<ByteStream> stream, uint64_t position = 0);

  uint64_t Size() override;
  uint64_t Tell() const override { return position_; }
  FormatStatus Seek(uint64_t pos) override;
  std::unique_ptr<BinaryReader> Clone() override;
  FormatStatus ReadUInt8(uint8_t* value) override;
  FormatStatus ReadUInt16(uint16_t* value) override;
  FormatStatus ReadUInt24(uint32_t* value) override;
  FormatStatus ReadUInt32(uint32_t* value) override;
  FormatStatus ReadUInt64(uint64_t* value) override;
  FormatStatus ReadString(std::string* str, uint64_t length) override;

  const std::shared_ptr<ByteStream>& stream() const { return stream_; }

 private:
  FormatStatus ReadBytes(const char* operation, char* data, size_t n);
  FormatStatus Failure(const char* operation, const std::string& reason) const;

  std::shared_ptr<ByteStream> stream_;
  uint64_t position_;
};

// Opens `path` for reading; a file that cannot be opened makes the first
// operation fail with code 4.
class FileBinaryReader : public BinaryReaderImpl {
 public:
  explicit FileBinaryReader(const std::string& path);
};

// Reads a private copy of the bytes.
class MemoryBinaryReader : public BinaryReaderImpl {
 public:
  explicit MemoryBinaryReader(const std::string& bytes);
};

class BinaryWriter {
 public:
  virtual ~BinaryWriter() = default;
  // The output position, or -1 without a stream or after a failure.
  virtual int64_t Tell() const = 0;
  virtual FormatStatus Seek(uint64_t pos) = 0;
  virtual FormatStatus PutUInt8(uint8_t value) = 0;
  virtual FormatStatus PutUInt16(uint16_t value) = 0;
  // The low three bytes.
  virtual FormatStatus PutUInt24(uint32_t value) = 0;
  virtual FormatStatus PutUInt32(uint32_t value) = 0;
  virtual FormatStatus PutUInt64(uint64_t value) = 0;
  // The string's bytes, with no length and no terminator.
  virtual FormatStatus PutString(const std::string& str) = 0;
  // Copies `length` bytes from the reader's position, in chunks of at most
  // 1 MiB; the reader advances by what was copied.
  virtual FormatStatus PutData(BinaryReader* reader, uint64_t length) = 0;
};

class BinaryWriterImpl : public BinaryWriter {
 public:
  // A null stream makes every operation fail with code 1.
  explicit BinaryWriterImpl(std::shared_ptr<ByteStream> stream, uint64_t position = 0);

  int64_t Tell() const override;
  FormatStatus Seek(uint64_t pos) override;
  FormatStatus PutUInt8(uint8_t value) override;
  FormatStatus PutUInt16(uint16_t value) override;
  FormatStatus PutUInt24(uint32_t value) override;
  FormatStatus PutUInt32(uint32_t value) override;
  FormatStatus PutUInt64(uint64_t value) override;
  FormatStatus PutString(const std::string& str) override;
  FormatStatus PutData(BinaryReader* reader, uint64_t length) override;

  const std::shared_ptr<ByteStream>& stream() const { return stream_; }

 private:
  FormatStatus WriteBytes(const char* operation, const char* data, size_t n);

  std::shared_ptr<ByteStream> stream_;
  uint64_t position_;
  bool failed_ = false;
};

// Creates or truncates `path`; a file that cannot be created makes the first
// operation fail with code 5.
class FileBinaryWriter : public BinaryWriterImpl {
 public:
  explicit FileBinaryWriter(const std::string& path);
};

class MemoryBinaryWriter : public BinaryWriterImpl {
 public:
  // `capacity`: the bytes expected in all, when known.
  explicit MemoryBinaryWriter(size_t capacity = 0);
  // A copy of the bytes written so far.
  std::string GetContents() const;
  // The bytes written so far, handed over without a copy; the writer is
  // left empty.
  std::string TakeContents();
};

}  // namespace dioptra

#endif  // ATOMS_BINARY_STREAM_H_
