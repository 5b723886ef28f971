// Positioned byte storage under the box tree's binary readers and writers: a
// file or a memory buffer addressed by absolute offsets, so any number of
// readers and writers can share one stream, each keeping its own position.
//
//   auto stream = dioptra::FileByteStream::Open(path, FileByteStream::kRead);
//   char header[8];
//   if (!stream->ReadAt(0, header, 8)) LOG(ERROR) << stream->error();
//
// A stream belongs to one thread at a time.
#ifndef ATOMS_BYTE_STREAM_H_
#define ATOMS_BYTE_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace dioptra {

class WrittenBlocks;

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads exactly `n` bytes at `offset`. False on a system error or when the
  // stream ends first; error() then says why.
  virtual bool ReadAt(uint64_t offset, char* data, size_t n) = 0;
  // Writes `n` bytes at `offset`, extending the stream when needed.
  virtual bool WriteAt(uint64_t offset, const char* data, size_t n) = 0;
  // The stream's length in bytes, including writes not yet flushed.
  virtual bool Size(uint64_t* size) = 0;
  // Pushes buffered writes to the underlying storage.
  virtual bool Flush() = 0;

  // The reason of the last failure ("" when nothing failed).
  const std::string& error() const { return error_; }

 protected:
  void SetError(std::string text) { error_ = std::move(text); }
  // Records strerror of the current errno.
  void SetErrnoError();

 private:
  std::string error_;
};

// A file accessed with positioned reads and writes. Reads go through a small
// block cache and writes through a buffer, so the many small field accesses
// of a movie box cost few system calls; both are kept coherent with each
// other.
class FileByteStream : public ByteStream {
 public:
  enum Mode {
    kRead,            // existing file, read only
    kReadWrite,       // existing file, read and write, never truncated
    kCreateTruncate,  // created or truncated, write (and read back)
  };

  // Never null: a file that cannot be opened gives a stream whose every
  // operation fails with the reason of the failed open.
  static std::unique_ptr<FileByteStream> Open(const std::string& path, Mode mode);
  // Takes ownership of an open descriptor.
  static std::unique_ptr<FileByteStream> FromDescriptor(int fd);

  ~FileByteStream() override;

  bool ReadAt(uint64_t offset, char* data, size_t n) override;
  bool WriteAt(uint64_t offset, const char* data, size_t n) override;
  bool Size(uint64_t* size) override;
  bool Flush() override;

  bool is_open() const { return fd_ >= 0; }
  // The open file's descriptor (still this stream's), or -1.
  int descriptor() const { return fd_; }
  // Flushes, forces the data to the device, and closes; false when any step
  // fails. Operations after Close fail.
  bool SyncAndClose();
  // Flushes and closes; false when either fails.
  bool Close();
  // Cuts or extends the file to `size` bytes (after flushing).
  bool Truncate(uint64_t size);

  // Tells `written` of every change this stream makes to its file from now
  // on (the writes of an output's hidden file, written_blocks.h). Open in
  // a writing mode, a path that reaches a temporary file this process holds
  // (TempFileHeldPath) tells that file's own.
  void KeepWrittenIn(std::shared_ptr<WrittenBlocks> written) { written_ = std::move(written); }

  // Copies `n` bytes at `from` in `source` to `to` in this file: with
  // copy_file_range, else (where the file systems refuse it) sendfile, else
  // through a buffer; see SetFirstFileCopyMethod.
  bool CopyRangeFrom(FileByteStream* source, uint64_t from, uint64_t to, uint64_t n);

 private:
  explicit FileByteStream(int fd);

  bool FlushWrites();

  int fd_ = -1;
  // Read cache: bytes [cache_offset_, cache_offset_ + cache_.size()).
  std::string cache_;
  uint64_t cache_offset_ = 0;
  bool cache_valid_ = false;
  // Pending writes: bytes [pending_offset_, pending_offset_ + pending_.size()).
  std::string pending_;
  uint64_t pending_offset_ = 0;
  std::shared_ptr<WrittenBlocks> written_;
};

// How FileByteStream::CopyRangeFrom moves bytes. Each method falls back to
// the next where the file systems refuse it.
enum class FileCopyMethod : int { kCopyFileRange = 0, kSendfile = 1, kBuffered = 2 };

// The method copies start with, for the whole process (kCopyFileRange
// unless set): tests use it to run the fallbacks, which real files reach only
// on file systems without kernel copies.
void SetFirstFileCopyMethod(FileCopyMethod method);
FileCopyMethod FirstFileCopyMethod();
// Bytes copied so far by `method`, by the whole process.
uint64_t FileBytesCopiedBy(FileCopyMethod method);

// A memory buffer; writes past the end extend it with zero bytes.
class StringByteStream : public ByteStream {
 public:
  StringByteStream() = default;
  explicit StringByteStream(std::string contents) : contents_(std::move(contents)) {}

  bool ReadAt(uint64_t offset, char* data, size_t n) override;
  bool WriteAt(uint64_t offset, const char* data, size_t n) override;
  bool Size(uint64_t* size) override;
  bool Flush() override { return true; }

  const std::string& contents() const { return contents_; }
  // Room for `n` bytes in all, so that a buffer whose size is known is
  // never reallocated (nor held at up to twice its size).
  void Reserve(size_t n) { contents_.reserve(n); }
  // Hands the bytes over, leaving the stream empty.
  std::string TakeContents() { return std::move(contents_); }

 private:
  std::string contents_;
};

}  // namespace dioptra

#endif  // ATOMS_BYTE_STREAM_H_
