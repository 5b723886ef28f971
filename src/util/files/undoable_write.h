// A finished file opened for a rewrite in place that must either complete or
// leave the file byte for byte as it was: it remembers the file's length and
// every byte it overwrites below that length, so that after a failure (a full
// disk, most likely) Restore can put them back and cut off what was appended.
//
//   dioptra::UndoableWrite file(path);
//   bool ok = file.ok() && file.Write(end, appended) && file.Sync() &&
//             file.Write(offset, patch) && file.Sync();
//   if (!ok) { const std::string cause = file.error(); file.Restore(); ... }
//
// Writes past the old end first and sync them: a full disk then fails the
// rewrite before a byte of the file was overwritten.
#ifndef UTIL_FILES_UNDOABLE_WRITE_H_
#define UTIL_FILES_UNDOABLE_WRITE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace dioptra {

class UndoableWrite {
 public:
  explicit UndoableWrite(const std::string& path);
  ~UndoableWrite();
  UndoableWrite(const UndoableWrite&) = delete;
  UndoableWrite& operator=(const UndoableWrite&) = delete;

  bool ok() const { return error_.empty(); }
  // The system's text for the first failure, the open's included.
  const std::string& error() const { return error_; }
  uint64_t original_size() const { return size_; }

  // Writes all of `bytes` at `offset`, first saving what they overwrite.
  // False once anything failed.
  bool Write(uint64_t offset, const std::string& bytes);
  bool Sync();

  // Puts back the overwritten bytes and the first length, and forces them to
  // the device; the cause when that fails too, else empty.
  std::string Restore();

 private:
  bool Fail();

  int fd_;
  uint64_t size_ = 0;
  std::vector<std::pair<uint64_t, std::string>> saved_;
  std::string error_;
};

}  // namespace dioptra

#endif  // UTIL_FILES_UNDOABLE_WRITE_H_
