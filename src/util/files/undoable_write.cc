#include "util/files/undoable_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "util/files/file_io.h"

namespace dioptra {
namespace {

std::function<void(const UndoableWrite::Step&)>& Watcher() {
  static auto* watcher = new std::function<void(const UndoableWrite::Step&)>();
  return *watcher;
}

}  // namespace

void UndoableWrite::WatchStepsForTesting(std::function<void(const Step&)> watcher) {
  Watcher() = std::move(watcher);
}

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
    const uint64_t overwritten = std::min<uint64_t>(bytes.size(), size_ - offset);
    if (overwritten > kMaxKeptBytes - kept_) {
      error_ = "an overwrite of " + std::to_string(overwritten) +
               " bytes is more than a rewrite can undo";
      return false;
    }
    std::string old(overwritten, '\0');
    if (!PreadAll(fd_, offset, &old[0], old.size())) return Fail();
    kept_ += overwritten;
    saved_.push_back({offset, std::move(old)});
  }
  if (!PwriteAll(fd_, offset, bytes.data(), bytes.size())) return Fail();
  if (Watcher()) Watcher()(Step{false, offset, bytes});
  return true;
}

bool UndoableWrite::Sync() {
  if (!ok()) return false;
  if (fsync(fd_) != 0) return Fail();
  if (Watcher()) Watcher()(Step{true, 0, std::string()});
  return true;
}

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
  kept_ = 0;
  return failed;
}

bool UndoableWrite::Fail() {
  if (error_.empty()) error_ = std::strerror(errno != 0 ? errno : EIO);
  return false;
}

}  // namespace dioptra
