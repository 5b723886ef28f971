// A finished file opened for a rewrite in place that must either complete or
// leave the file byte for byte as it was: it remembers the file's length and
// the bytes it overwrites below that length, so that after a failure (a full
// disk, most likely) Restore can put them back and cut off what was appended.
//
//   dioptra::UndoableWrite file(path);
//   bool ok = file.ok() && file.Write(end, appended) && file.Sync() &&
//             file.Write(header_offset, "free") && file.Sync();
//   if (!ok) { const std::string cause = file.error(); file.Restore(); ... }
//
// It is made for rewrites that append what is new, sync it, and then change
// a few header bytes of what was there: a crash at any moment leaves either
// the old or the new layout whole, and what it keeps to undo stays small.
// Overwriting more than kMaxKeptBytes of the old file fails instead of
// holding it in memory.
#ifndef UTIL_FILES_UNDOABLE_WRITE_H_
#define UTIL_FILES_UNDOABLE_WRITE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace dioptra {

class UndoableWrite {
 public:
  // The most bytes of the old file that one rewrite may overwrite.
  static constexpr uint64_t kMaxKeptBytes = uint64_t{1} << 20;

  explicit UndoableWrite(const std::string& path);
  ~UndoableWrite();
  UndoableWrite(const UndoableWrite&) = delete;
  UndoableWrite& operator=(const UndoableWrite&) = delete;

  bool ok() const { return error_.empty(); }
  // The system's text for the first failure, the open's included.
  const std::string& error() const { return error_; }
  uint64_t original_size() const { return size_; }
  // Bytes of the old file kept to put back.
  uint64_t kept_bytes() const { return kept_; }

  // Writes all of `bytes` at `offset`, first saving what they overwrite.
  // False once anything failed.
  bool Write(uint64_t offset, const std::string& bytes);
  bool Sync();

  // Puts back the overwritten bytes and the first length, and forces them to
  // the device; the cause when that fails too, else empty.
  std::string Restore();

  // One step of a rewrite as it reaches the file: a write, or a sync.
  struct Step {
    bool sync = false;
    uint64_t offset = 0;
    std::string bytes;
  };
  // Lets a test see every step of every rewrite in this process, in order,
  // each once it is done (none: stop watching).
  static void WatchStepsForTesting(std::function<void(const Step&)> watcher);

 private:
  bool Fail();

  int fd_;
  uint64_t size_ = 0;
  uint64_t kept_ = 0;
  std::vector<std::pair<uint64_t, std::string>> saved_;
  std::string error_;
};

}  // namespace dioptra

#endif  // UTIL_FILES_UNDOABLE_WRITE_H_
