/*
 * Rewrites an existing file in place while holding in memory enough of its old content to undo the
 * changes. Write and Truncate both go through Keep, which copies the old bytes about to be lost
 * before the file is touched; Restore then replays those copies backwards and resets length and
 * modification time. The first failure stays in the object, and later writes, syncs and cuts are
 * refused, though Restore can still run. The free functions at the end read box headers, sums and
 * volume identity from a descriptor the caller keeps.
 */
#include "util/files/undoable_write.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "util/files/cache_folder.h"
#include "util/files/file_io.h"
#include "util/files/file_records.h"
#include "util/files/file_records_internal.h"
#include "util/files/temp_files.h"
#include "util/files/written_blocks.h"

namespace dioptra {

UndoableWrite::UndoableWrite(const std::string& path, uint64_t max_kept_bytes,
                             const StepObserver* observer)
    // The user's own file rewritten in place, as the request names it (their
    // link followed, as ffmpeg would).
    : fd_(open(path.c_str(), O_RDWR | O_CLOEXEC)),
      max_kept_(max_kept_bytes),
      observer_(observer) {
  struct stat st;
  if (fd_ < 0 || fstat(fd_, &st) != 0) {
    Fail();
    return;
  }
  // A file of more links may be another user's name, in a folder of
  // theirs, for a file of the user's elsewhere: not rewritten through it.
  const std::string refused = WhyNotWrittenThrough(fd_, path);
  if (!refused.empty()) {
    error_ = refused + ": it is not rewritten through that name";
    close(fd_);
    // With no descriptor, Restore only returns the error and the destructor has nothing to close.
    fd_ = -1;
    return;
  }
  size_ = static_cast<uint64_t>(st.st_size);
  modified_ = st.st_mtim;
  written_ = WrittenBlocksAt(path);
}

bool UndoableWrite::IsFile(dev_t device, ino_t inode) const {
  struct stat st;
  if (fd_ < 0 || fstat(fd_, &st) != 0 || st.st_dev != device) return false;
  // Where a file may be numbered anew (FUSE, shares), its number tells
  // nothing, as the records judge it.
  struct statfs fs;
  return st.st_ino == inode ||
         (fstatfs(fd_, &fs) == 0 && !records::StableIds(static_cast<uint64_t>(fs.f_type)));
}

UndoableWrite::~UndoableWrite() {
  if (fd_ >= 0) close(fd_);
}

void UndoableWrite::Observe(Step::Kind kind, uint64_t offset, const std::string& bytes) const {
  if (observer_ == nullptr || !*observer_) return;
  Step step;
  step.kind = kind;
  step.offset = offset;
  step.bytes = bytes;
  (*observer_)(step);
}

// Only bytes below the original length count: with size_ 100, a write of 16 at offset 92 keeps 8,
// and one at offset 100 keeps none. The subtraction from max_kept_ cannot wrap, since kept_ grows
// only by amounts that passed this check.
bool UndoableWrite::Keep(uint64_t offset, uint64_t length) {
  if (offset >= size_ || length == 0) return true;
  const uint64_t kept = std::min<uint64_t>(length, size_ - offset);
  if (kept > max_kept_ - kept_) {
    error_ = "an overwrite of " + std::to_string(kept) + " bytes is more than a rewrite can undo";
    return false;
  }
  std::string old(kept, '\0');
  if (!PreadAll(fd_, offset, &old[0], old.size())) return Fail();
  // Counted per copy, not per distinct byte: 4 bytes overwritten and then cut off within a 30-byte
  // cut add up to 34.
  kept_ += kept;
  saved_.push_back({offset, std::move(old)});
  return true;
}

bool UndoableWrite::Write(uint64_t offset, const std::string& bytes) {
  // Keep comes first, so even a write that fails halfway has its old bytes saved for Restore.
  if (!ok() || !Keep(offset, bytes.size())) return false;
  if (!PwriteAll(fd_, offset, bytes.data(), bytes.size())) return Fail();
  if (written_) written_->Wrote(offset, bytes.data(), bytes.size());
  Observe(Step::kWrite, offset, bytes);
  return true;
}

bool UndoableWrite::Sync() {
  if (!ok()) return false;
  if (fsync(fd_) != 0) return Fail();
  Observe(Step::kSync, 0, std::string());
  return true;
}

bool UndoableWrite::Truncate(uint64_t length) {
  struct stat st;
  if (!ok()) return false;
  if (fstat(fd_, &st) != 0) return Fail();
  const uint64_t now = static_cast<uint64_t>(st.st_size);
  // Lengthening loses nothing, so nothing is saved. When cutting, Keep ignores whatever part of
  // the range was appended during this rewrite.
  if (length < now && !Keep(length, now - length)) return false;
  if (ftruncate(fd_, static_cast<off_t>(length)) != 0) return Fail();
  if (written_) written_->Truncated(length);
  Observe(Step::kTruncate, length, std::string());
  return true;
}

// Carries on after a failed step, to put back as much as it can, and returns the first cause.
// error_ is left as it was, so a failed object stays failed.
std::string UndoableWrite::Restore() {
  if (fd_ < 0) return error_;
  std::string failed;
  auto check = [&failed](bool done) {
    if (!done && failed.empty()) failed = std::strerror(errno);
  };
  // The earliest copy of a byte overwritten twice is the original: last.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    check(PwriteAll(fd_, it->first, it->second.data(), it->second.size()));
    if (written_) written_->Wrote(it->first, it->second.data(), it->second.size());
  }
  check(ftruncate(fd_, static_cast<off_t>(size_)) == 0);
  if (written_) written_->Truncated(size_);
  // A file put back as it was should not look changed to backups and
  // build tools either.
  const struct timespec times[2] = {{0, UTIME_OMIT}, modified_};
  // Follows the writes and the length change because those would set a new modification time; the
  // fsync comes last to cover the time as well.
  check(futimens(fd_, times) == 0);
  check(fsync(fd_) == 0);
  saved_.clear();
  kept_ = 0;
  return failed;
}

bool ReadTopLevelBoxes(int fd, uint64_t size, std::vector<TopLevelBox>* boxes, uint64_t* end) {
  const auto big_endian = [](const char* bytes, int count) {
    uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
    return value;
  };
  boxes->clear();
  uint64_t at = 0;
  // Each accepted box fits in what remains, so `at` never passes `size` and the subtraction cannot
  // wrap.
  while (size - at >= 8) {
    char header[16];
    if (!PreadAll(fd, at, header, 8)) return false;
    TopLevelBox box;
    box.at = at;
    box.size = big_endian(header, 4);
    box.type.assign(header + 4, 4);
    // A 32-bit size of 1 means the real size is in the 8 bytes after the type; 0 means the box
    // runs to the end of the file.
    if (box.size == 1) {
      if (size - at < 16 || !PreadAll(fd, at + 8, header + 8, 8)) break;
      box.size = big_endian(header + 8, 8);
    } else if (box.size == 0) {
      box.size = size - at;
    }
    // The lower bound also guarantees progress, as a size of 0 here would loop forever. Breaking
    // leaves `at` at the start of the rejected box, which becomes `*end`.
    if (box.size < 8 || box.size > size - at) break;
    boxes->push_back(box);
    at += box.size;
  }
  *end = at;
  return true;
}

bool SumOfBytes(int fd, uint64_t at, uint64_t length, uint64_t* sum) {
  std::string chunk(static_cast<size_t>(std::min<uint64_t>(length, 1 << 16)), '\0');
  *sum = kRewriteSumStart;
  // Each piece continues from the sum so far, so memory stays at 64 KiB or less; a length of 0
  // reads nothing and yields kRewriteSumStart.
  for (uint64_t done = 0; done < length;) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(chunk.size(), length - done));
    if (!PreadAll(fd, at + done, &chunk[0], piece)) return false;
    *sum = RewriteSum(chunk.data(), piece, *sum);
    done += piece;
  }
  return true;
}

uint64_t VolumeIdOf(int fd) {
  // FS_IOC_GETFSUUID, which C library headers may not have yet.
  struct FsUuid {
    uint8_t length;
    uint8_t uuid[16];
  } id = {};
  constexpr unsigned long kGetFsUuid = _IOR(0x15, 0, FsUuid);
  id.length = sizeof(id.uuid);
  if (ioctl(fd, kGetFsUuid, &id) != 0 || id.length == 0 || id.length > sizeof(id.uuid)) return 0;
  bool zero = true;
  for (int i = 0; i < id.length; ++i) zero = zero && id.uuid[i] == 0;
  if (zero) return 0;
  const uint64_t folded = RewriteSum(reinterpret_cast<const char*>(id.uuid), id.length);
  // 0 is reserved for "no identity", so a UUID that folds to 0 is reported as 1.
  return folded == 0 ? 1 : folded;
}

bool UndoableWrite::Fail() {
  // Keeps the first cause only; EIO stands in when errno is 0, so that error_ is never left empty
  // and ok() turns false.
  if (error_.empty()) error_ = std::strerror(errno != 0 ? errno : EIO);
  return false;
}

}  // namespace dioptra
