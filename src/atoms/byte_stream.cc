#include "atoms/byte_stream.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

#include "util/files/file_io.h"
#include "util/files/temp_files.h"
#include "util/files/written_blocks.h"

namespace dioptra {
namespace {

// Small enough to make a scattered field read cheap, large enough to cover a
// sample table's run of 32-bit offsets with one system call.
constexpr size_t kCacheBlock = 64 * 1024;
// Writes up to this size are gathered before they reach the file.
constexpr size_t kWriteBuffer = 1024 * 1024;

constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
// Large enough that the system calls cost nothing against the bytes, small
// enough that the device starts writing early.
constexpr uint64_t kWritebackExtent = 64 << 20;
// Buffer of the copy through memory: large reads and writes, few calls.
constexpr size_t kCopyBuffer = 4 * 1024 * 1024;

std::atomic<FileCopyMethod> first_file_copy_method{FileCopyMethod::kCopyFileRange};
// Bytes moved by each method, by FileCopyMethod value.
std::atomic<uint64_t> copied_bytes[3];

// The file systems or file types that cannot do a kernel copy answer with
// these; anything else is a real failure of the copy.
bool KernelCopyRefused(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
         error == ENOTSUP || error == EBADF;
}

}  // namespace

void ByteStream::SetErrnoError() { error_ = std::strerror(errno); }

std::unique_ptr<FileByteStream> FileByteStream::Open(const std::string& path, Mode mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case kRead:
      flags |= O_RDONLY;
      break;
    case kReadWrite:
      flags |= O_RDWR;
      break;
    case kCreateTruncate:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
  }
  int fd;
  do {
    fd = open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  std::unique_ptr<FileByteStream> stream(new FileByteStream(fd));
  if (fd < 0) stream->SetErrnoError();
  if (fd >= 0 && mode != kRead) stream->KeepWrittenIn(WrittenBlocksAt(path));
  return stream;
}

std::unique_ptr<FileByteStream> FileByteStream::FromDescriptor(int fd) {
  return std::unique_ptr<FileByteStream>(new FileByteStream(fd));
}

FileByteStream::FileByteStream(int fd) : fd_(fd) {}

FileByteStream::~FileByteStream() { Close(); }

bool FileByteStream::FlushWrites() {
  if (pending_.empty()) return true;
  if (!PwriteAll(fd_, pending_offset_, pending_.data(), pending_.size())) {
    SetErrnoError();
    pending_.clear();
    return false;
  }
  if (written_) written_->Wrote(pending_offset_, pending_.data(), pending_.size());
  pending_.clear();
  return true;
}

bool FileByteStream::ReadAt(uint64_t offset, char* data, size_t n) {
  if (fd_ < 0) {
    if (error().empty()) SetError("stream is closed");
    return false;
  }
  if (n == 0) return true;
  if (offset > kMaxOffset || n > kMaxOffset - offset) {
    SetError("read position out of range");
    return false;
  }
  if (!FlushWrites()) return false;
  if (cache_valid_ && offset >= cache_offset_ &&
      offset - cache_offset_ + n <= cache_.size()) {
    std::memcpy(data, cache_.data() + (offset - cache_offset_), n);
    return true;
  }
  bool hit_end = false;
  if (n >= kCacheBlock) {
    if (!PreadAll(fd_, offset, data, n, &hit_end)) {
      if (hit_end) {
        SetError("unexpected end of file");
      } else {
        SetErrnoError();
      }
      return false;
    }
    return true;
  }
  // Refill the cache with the block starting here; it may end early at the
  // end of the file.
  cache_.resize(kCacheBlock);
  size_t filled = 0;
  while (filled < kCacheBlock) {
    const ssize_t got = pread(fd_, &cache_[filled], kCacheBlock - filled,
                              static_cast<off_t>(offset + filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      SetErrnoError();
      cache_valid_ = false;
      return false;
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  cache_.resize(filled);
  cache_offset_ = offset;
  cache_valid_ = true;
  if (filled < n) {
    SetError("unexpected end of file");
    return false;
  }
  std::memcpy(data, cache_.data(), n);
  return true;
}

bool FileByteStream::WriteAt(uint64_t offset, const char* data, size_t n) {
  if (fd_ < 0) {
    if (error().empty()) SetError("stream is closed");
    return false;
  }
  if (n == 0) return true;
  if (offset > kMaxOffset || n > kMaxOffset - offset) {
    SetError("write position out of range");
    return false;
  }
  cache_valid_ = false;
  if (!pending_.empty() && offset != pending_offset_ + pending_.size()) {
    if (!FlushWrites()) return false;
  }
  if (pending_.empty() && n >= kWriteBuffer) {
    if (!PwriteAll(fd_, offset, data, n)) {
      SetErrnoError();
      return false;
    }
    if (written_) written_->Wrote(offset, data, n);
    return true;
  }
  if (pending_.empty()) pending_offset_ = offset;
  pending_.append(data, n);
  if (pending_.size() >= kWriteBuffer) return FlushWrites();
  return true;
}

bool FileByteStream::Size(uint64_t* size) {
  if (fd_ < 0) {
    if (error().empty()) SetError("stream is closed");
    return false;
  }
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    SetErrnoError();
    return false;
  }
  uint64_t end = static_cast<uint64_t>(st.st_size);
  if (!pending_.empty() && pending_offset_ + pending_.size() > end) {
    end = pending_offset_ + pending_.size();
  }
  *size = end;
  return true;
}

bool FileByteStream::Flush() {
  if (fd_ < 0) return false;
  return FlushWrites();
}

bool FileByteStream::Truncate(uint64_t size) {
  if (fd_ < 0 || !FlushWrites()) return false;
  cache_valid_ = false;
  if (size > kMaxOffset || ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    SetErrnoError();
    return false;
  }
  if (written_) written_->Truncated(size);
  return true;
}

bool FileByteStream::CopyRangeFrom(FileByteStream* source, uint64_t from, uint64_t to,
                                   uint64_t n) {
  if (fd_ < 0 || source->fd_ < 0) {
    if (error().empty()) SetError("stream is closed");
    return false;
  }
  if (!FlushWrites() || !source->FlushWrites()) return false;
  cache_valid_ = false;
  if (from > kMaxOffset || to > kMaxOffset || n > kMaxOffset - from || n > kMaxOffset - to) {
    SetError("copy range out of range");
    return false;
  }
  // Bytes the kernel moves pass no digest: their blocks are unknown, the
  // count follows (told first: a copy cut halfway changed them too).
  if (written_) written_->Changed(to, n);
  loff_t in = static_cast<loff_t>(from);
  loff_t out = static_cast<loff_t>(to);
  FileCopyMethod method = first_file_copy_method.load(std::memory_order_relaxed);
  // Extents of the copy: after each, its write-out to the device starts, so
  // that it overlaps the rest of the copy instead of all of it waiting for
  // the final sync.
  loff_t written_back = out;
  auto start_writeback = [this, &out, &written_back]() {
    if (out - written_back >= static_cast<loff_t>(kWritebackExtent)) {
      // Only a hint: a file system without it loses nothing.
      sync_file_range(fd_, written_back, out - written_back, SYNC_FILE_RANGE_WRITE);
      written_back = out;
    }
  };

  // The kernel copies between the page caches (or shares extents) without
  // the bytes passing through this process; each call asks for everything
  // left, the kernel caps it.
  while (n > 0 && method == FileCopyMethod::kCopyFileRange) {
    const ssize_t copied = copy_file_range(source->fd_, &in, fd_, &out,
                                           std::min<uint64_t>(n, kWritebackExtent), 0);
    if (copied > 0) {
      n -= static_cast<uint64_t>(copied);
      copied_bytes[0].fetch_add(static_cast<uint64_t>(copied), std::memory_order_relaxed);
      start_writeback();
      continue;
    }
    if (copied < 0 && errno == EINTR) continue;
    if (copied == 0) {
      SetError("unexpected end of file");
      return false;
    }
    if (!KernelCopyRefused(errno)) {
      SetErrnoError();
      return false;
    }
    method = FileCopyMethod::kSendfile;
  }

  // sendfile writes at the descriptor's own position, which nothing else of
  // this stream uses (all other writes are positioned).
  if (n > 0 && method == FileCopyMethod::kSendfile &&
      lseek(fd_, static_cast<off_t>(out), SEEK_SET) < 0) {
    method = FileCopyMethod::kBuffered;
  }
  while (n > 0 && method == FileCopyMethod::kSendfile) {
    off_t offset = static_cast<off_t>(in);
    const ssize_t copied = sendfile(fd_, source->fd_, &offset,
                                    static_cast<size_t>(std::min<uint64_t>(n, kWritebackExtent)));
    if (copied > 0) {
      in += copied;
      out += copied;
      n -= static_cast<uint64_t>(copied);
      copied_bytes[1].fetch_add(static_cast<uint64_t>(copied), std::memory_order_relaxed);
      start_writeback();
      continue;
    }
    if (copied < 0 && errno == EINTR) continue;
    if (copied == 0) {
      SetError("unexpected end of file");
      return false;
    }
    if (!KernelCopyRefused(errno)) {
      SetErrnoError();
      return false;
    }
    method = FileCopyMethod::kBuffered;
  }

  // Neither is available between these files: copy through memory.
  std::string buffer;
  while (n > 0) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(n, kCopyBuffer));
    buffer.resize(chunk);
    if (!source->ReadAt(static_cast<uint64_t>(in), &buffer[0], chunk)) {
      SetError(source->error());
      return false;
    }
    if (!PwriteAll(fd_, static_cast<uint64_t>(out), buffer.data(), chunk)) {
      SetErrnoError();
      return false;
    }
    in += static_cast<loff_t>(chunk);
    out += static_cast<loff_t>(chunk);
    n -= chunk;
    copied_bytes[2].fetch_add(chunk, std::memory_order_relaxed);
    start_writeback();
  }
  return true;
}

void SetFirstFileCopyMethod(FileCopyMethod method) {
  first_file_copy_method.store(method, std::memory_order_relaxed);
}

FileCopyMethod FirstFileCopyMethod() {
  return first_file_copy_method.load(std::memory_order_relaxed);
}

uint64_t FileBytesCopiedBy(FileCopyMethod method) {
  return copied_bytes[static_cast<int>(method)].load(std::memory_order_relaxed);
}

bool FileByteStream::Close() {
  if (fd_ < 0) return true;
  bool ok = FlushWrites();
  if (close(fd_) != 0 && ok) {
    SetErrnoError();
    ok = false;
  }
  fd_ = -1;
  return ok;
}

bool FileByteStream::SyncAndClose() {
  if (fd_ < 0) return false;
  bool ok = FlushWrites();
  if (ok && fsync(fd_) != 0) {
    SetErrnoError();
    ok = false;
  }
  return Close() && ok;
}

bool StringByteStream::ReadAt(uint64_t offset, char* data, size_t n) {
  if (offset > contents_.size() || n > contents_.size() - offset) {
    SetError("unexpected end of buffer");
    return false;
  }
  if (n > 0) std::memcpy(data, contents_.data() + offset, n);
  return true;
}

bool StringByteStream::WriteAt(uint64_t offset, const char* data, size_t n) {
  if (n == 0) return true;
  if (offset > contents_.max_size() || n > contents_.max_size() - offset) {
    SetError("write position out of range");
    return false;
  }
  if (offset + n > contents_.size()) contents_.resize(offset + n, '\0');
  std::memcpy(&contents_[offset], data, n);
  return true;
}

bool StringByteStream::Size(uint64_t* size) {
  *size = contents_.size();
  return true;
}

}  // namespace dioptra
