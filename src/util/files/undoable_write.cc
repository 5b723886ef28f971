#include "util/files/undoable_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/files/file_io.h"

namespace dioptra {

UndoableWrite::UndoableWrite(const std::string& path)
    : fd_(open(path.c_str(), O_RDWR | O_CLOEXEC)) {
  struct stat st;
  if (fd_ < 0 || fstat(fd_, &st) != 0) {
    Fail();
    return;
  }
  size_ = static_cast<uint64_t>(st.st_size);
}

UndoableWrite::~UndoableWrite() {
  if (fd_ >= 0) close(fd_);
}

bool UndoableWrite::Write(uint64_t offset, const std::string& bytes) {
  if (!ok()) return false;
  if (offset < size_) {
    std::string old(std::min<uint64_t>(bytes.size(), size_ - offset), '\0');
    if (!PreadAll(fd_, offset, &old[0], old.size())) return Fail();
    saved_.push_back({offset, std::move(old)});
  }
  return PwriteAll(fd_, offset, bytes.data(), bytes.size()) || Fail();
}

bool UndoableWrite::Sync() { return ok() && (fsync(fd_) == 0 || Fail()); }

std::string UndoableWrite::Restore() {
  if (fd_ < 0) return error_;
  std::string failed;
  auto check = [&failed](bool done) {
    if (!done && failed.empty()) failed = std::strerror(errno);
  };
  // The earliest copy of a byte overwritten twice is the original: last.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    check(PwriteAll(fd_, it->first, it->second.data(), it->second.size()));
  }
  check(ftruncate(fd_, static_cast<off_t>(size_)) == 0);
  check(fsync(fd_) == 0);
  saved_.clear();
  return failed;
}

bool UndoableWrite::Fail() {
  if (error_.empty()) error_ = std::strerror(errno != 0 ? errno : EIO);
  return false;
}

}  // namespace dioptra
