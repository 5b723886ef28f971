// A finished file opened for a rewrite in place that must either complete or
// leave the file byte for byte as it was, its modification time included: it
// remembers the file's length and time and the bytes it overwrites or cuts
// off below that length, so that after a failure (a full disk, most likely)
// Restore can put them back and cut off what was appended.
//
//   dioptra::UndoableWrite file(path);
//   bool ok = file.ok() && file.Write(end, appended) && file.Sync() &&
//             file.Write(header_offset, "free") && file.Sync();
//   if (!ok) { const std::string cause = file.error(); file.Restore(); ... }
//
// It is made for rewrites that append what is new or write it into space the
// file does not use, sync it, and then change a few header bytes of what was
// there: a crash at any moment leaves either the old or the new layout whole,
// and what it keeps to undo stays small. Overwriting or cutting off more of
// the old file than the object was allowed to keep fails instead of holding
// it in memory.
//
// One object belongs to one thread; nothing is shared between objects.
#ifndef UTIL_FILES_UNDOABLE_WRITE_H_
#define UTIL_FILES_UNDOABLE_WRITE_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dioptra {

class WrittenBlocks;

class UndoableWrite {
 public:
  // What one rewrite may overwrite of the old file when it writes headers
  // only.
  static constexpr uint64_t kMaxKeptBytes = uint64_t{1} << 20;

  // One step of a rewrite as it reaches the file.
  struct Step {
    enum Kind { kWrite, kSync, kTruncate };
    Kind kind = kWrite;
    // kWrite: where `bytes` went; kTruncate: the file's new length.
    uint64_t offset = 0;
    std::string bytes;
  };
  // Sees each step of one rewrite once it is done, on the writing thread;
  // tests replay them to see what a crash at each moment leaves.
  using StepObserver = std::function<void(const Step&)>;

  // `max_kept_bytes`: the most bytes of the old file this rewrite may
  // overwrite or cut off (and so hold to put back). `observer`, when given,
  // must outlive the object.
  explicit UndoableWrite(const std::string& path, uint64_t max_kept_bytes = kMaxKeptBytes,
                         const StepObserver* observer = nullptr);
  ~UndoableWrite();
  UndoableWrite(const UndoableWrite&) = delete;
  UndoableWrite& operator=(const UndoableWrite&) = delete;

  bool ok() const { return error_.empty(); }
  // The system's text for the first failure, the open's included.
  const std::string& error() const { return error_; }
  uint64_t original_size() const { return size_; }
  // Whether the file opened is the one with `device` and `inode`.
  bool IsFile(dev_t device, ino_t inode) const;
  // Bytes of the old file kept to put back.
  uint64_t kept_bytes() const { return kept_; }

  // Writes all of `bytes` at `offset`, first saving what they overwrite.
  // False once anything failed.
  bool Write(uint64_t offset, const std::string& bytes);
  bool Sync();
  // Cuts the file to `length` bytes, first saving what it cuts off of the
  // old file.
  bool Truncate(uint64_t length);

  // Puts back the overwritten and cut bytes, the first length and the
  // modification time, and forces them to the device; the cause when that
  // fails too, else empty.
  std::string Restore();

 private:
  bool Fail();
  // Saves [offset, offset + length) of the old file, within the allowance.
  bool Keep(uint64_t offset, uint64_t length);
  void Observe(Step::Kind kind, uint64_t offset, const std::string& bytes) const;

  int fd_;
  uint64_t max_kept_;
  const StepObserver* observer_;
  uint64_t size_ = 0;
  struct timespec modified_ = {0, 0};
  uint64_t kept_ = 0;
  std::vector<std::pair<uint64_t, std::string>> saved_;
  std::string error_;
  // An output's hidden file opened by its held path: told what is written.
  std::shared_ptr<WrittenBlocks> written_;
};

// A top-level box of an MP4 or MOV file, as its header says.
struct TopLevelBox {
  uint64_t at = 0;
  uint64_t size = 0;
  std::string type;
};

// The whole top-level boxes of the file open at `fd` (`size` bytes long),
// in order, and where they stop (`size` when they cover the file): what a
// rewrite in place leaves, read without parsing any box. False with errno
// set when the file cannot be read.
bool ReadTopLevelBoxes(int fd, uint64_t size, std::vector<TopLevelBox>* boxes, uint64_t* end);

// The RewriteSum (file_records.h) of the `length` bytes at `at` of the file
// open at `fd`, read a piece at a time; false with errno set where they
// cannot all be read.
bool SumOfBytes(int fd, uint64_t at, uint64_t length, uint64_t* sum);

// The identity of the volume that holds the file open at `fd`: its file
// system's UUID (which a remount, another loop device or mount point keeps)
// folded to 64 bits; 0 where the mount gives none (FUSE, FAT, older
// kernels).
uint64_t VolumeIdOf(int fd);

}  // namespace dioptra

#endif  // UTIL_FILES_UNDOABLE_WRITE_H_
