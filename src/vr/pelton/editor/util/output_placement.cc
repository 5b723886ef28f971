#include "vr/pelton/editor/util/output_placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "glog/logging.h"
#include "util/files/file_records.h"
#include "util/files/output_files.h"
#include "vr/pelton/editor/ffmpeg/video_info.h"
#include "vr/pelton/proto/pelton_error_space.h"

namespace vr_pelton {
namespace lathe {

namespace {

// Every `from` in `text` replaced by `to`.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Copies the whole of `from` to `out`, synced. False with errno set.
bool CopyAll(int from, int out) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = read(from, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return fsync(out) == 0;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(out, buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return false;
      done += put;
    }
  }
}

}  // namespace

OutputPlacement::OutputPlacement(std::string output) : output_(std::move(output)) {}

OutputPlacement::~OutputPlacement() {
  if (partial_fd_ >= 0) close(partial_fd_);
  if (held_partial_) dioptra::DiscardTempFile(partial_);
  // Last: a path through the held folder would name whatever takes its
  // number next.
  if (folder_fd_ >= 0) {
    dioptra::ForgetHeldFolder(folder_fd_);
    close(folder_fd_);
  }
}

util::Status OutputPlacement::Begin() {
  const auto refused = [this](int error, const std::string& folder) {
    std::string reason = std::strerror(error);
    if (error != ELOOP && error != ENAMETOOLONG) {
      reason = "cannot create a file in " + folder + ": " + reason;
    }
    LOG(ERROR) << "Cannot write " << output_ << ": " << reason;
    return PeltonStatus(PeltonError::FILE_WRITE_ERROR,
                        "Failed to open output file: " + output_ + ": " + reason);
  };
  std::string resolved;
  if (!dioptra::ResolveOutput(output_, &resolved)) {
    return refused(errno, dioptra::FolderOf(output_));
  }
  std::string base;
  dioptra::SplitFolder(resolved, &folder_prefix_, &base);
  folder_ = dioptra::FolderOf(resolved);
  // O_PATH: the folder is only named by it, never opened on the file system.
  folder_fd_ = open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd_ < 0) return refused(errno, folder_);
  held_ = "/proc/self/fd/" + std::to_string(folder_fd_) + "/";
  dioptra::NameHeldFolder(folder_fd_, folder_prefix_);
  if (!dioptra::CreatePartialFileFor(held_ + base, &target_, &partial_)) {
    const int error = errno;
    partial_.clear();
    return refused(error, folder_);
  }
  held_partial_ = true;
  partial_fd_ = open(partial_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  return util::OkStatus();
}

std::string OutputPlacement::ForUser(const std::string& text) const {
  return ReplaceAll(text, held_, folder_prefix_);
}

bool OutputPlacement::FolderGone() const {
  // A removed folder has no links left; a renamed one keeps its own, and a
  // share that does not answer answers nothing.
  struct stat st;
  return folder_fd_ >= 0 && fstat(folder_fd_, &st) == 0 && st.st_nlink == 0;
}

std::string OutputPlacement::KeepWritten(std::string* reason) const {
  // Through the held descriptor: the file's name went with its folder.
  const int from = partial_fd_ < 0 ? -1
                                   : open(("/proc/self/fd/" + std::to_string(partial_fd_)).c_str(),
                                          O_RDONLY | O_CLOEXEC);
  if (from < 0) {
    *reason = partial_fd_ < 0 ? "it was not held" : std::strerror(errno);
    return std::string();
  }
  std::string dir, base;
  dioptra::SplitFolder(target_, &dir, &base);
  const size_t dot = base.find_last_of('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
  const std::string extension = stem.size() == base.size() ? "" : base.substr(dot);
  const std::string cache = dioptra::CacheFolder();
  std::string kept;
  for (int n = 1; n < 100 && kept.empty(); ++n) {
    const std::string name =
        cache + (n == 1 ? base : stem + " (" + std::to_string(n) + ")" + extension);
    const int out = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out < 0 && errno == EEXIST) continue;
    if (out < 0) {
      *reason = std::string("cannot create a file in ") + cache + ": " + std::strerror(errno);
      break;
    }
    const bool copied = CopyAll(from, out);
    const int error = errno;
    if (close(out) == 0 && copied) {
      kept = name;
      break;
    }
    unlink(name.c_str());
    *reason = name + ": " + std::strerror(copied ? errno : error);
    break;
  }
  close(from);
  return kept;
}

util::Status OutputPlacement::Finish(const util::Status& status) {
  util::Status result = status;
  if (held_partial_) {
    util::Status placed = Place(status);
    if (result.ok()) result = placed;
  }
  return AsTheUserNamedIt(result);
}

util::Status OutputPlacement::Place(const util::Status& status) {
  held_partial_ = false;
  if (FolderGone() && partial_.rfind(held_, 0) == 0) {
    // Its partial file went with it; a completed job's is kept elsewhere.
    const std::string gone = "the output's folder " + folder_ + " no longer exists";
    std::string message;
    if (status.ok()) {
      std::string reason;
      const std::string kept = KeepWritten(&reason);
      message = "Cannot move the written video to " + output_ + ": " + gone +
                (kept.empty() ? "; what was written cannot be kept: " + reason
                              : "; the finished video is kept at " + kept);
      LOG(ERROR) << message;
    }
    if (partial_fd_ >= 0) close(partial_fd_);
    partial_fd_ = -1;
    dioptra::DiscardTempFile(partial_);
    return message.empty() ? util::OkStatus()
                           : PeltonStatus(PeltonError::FILE_WRITE_ERROR, message);
  }
  // No descriptor of this process's is open on the file it renames or
  // removes.
  if (partial_fd_ >= 0) close(partial_fd_);
  partial_fd_ = -1;
  // Nothing left (no frame reached it), or what is left does not play (a
  // full disk): it goes.
  struct stat st;
  if (stat(partial_.c_str(), &st) != 0 || st.st_size == 0) {
    dioptra::DiscardTempFile(partial_);
    return PeltonStatus(PeltonError::FILE_WRITE_ERROR, "No video was written to " + output_);
  }
  util::Status playable = CheckPlayableVideoFile(partial_);
  if (!playable.ok()) {
    dioptra::DiscardTempFile(partial_);
    return PeltonStatus(PeltonError::FILE_WRITE_ERROR,
                        playable.message() + "; " + output_ + " was left as it was");
  }
  if (status.ok()) {
    const dioptra::CommitResult committed = dioptra::CommitTempFile(partial_, target_);
    if (!committed) {
      const std::string& reason = committed.reason;
      dioptra::DiscardTempFile(partial_);
      LOG(ERROR) << "Cannot move the written video to " << ForUser(target_) << ": " << ForUser(reason);
      return PeltonStatus(PeltonError::FILE_WRITE_ERROR,
                          "Cannot move the written video to " + output_ + ": " + ForUser(reason));
    }
    if (placed_listener_) placed_listener_();
    return util::OkStatus();
  }
  // Decided now, not when the job started: a file that came to the name
  // meanwhile is the user's latest, and a partial file is worth less.
  if (dioptra::PlaceTempFileIfFree(partial_, target_)) {
    LOG(INFO) << "The job did not complete; what it wrote is kept as " << output_;
    return util::OkStatus();
  }
  const int error = errno;
  dioptra::DiscardTempFile(partial_);
  if (error == EEXIST) {
    LOG(INFO) << "The job did not complete: " << output_ << " was left as it was";
  } else {
    LOG(WARNING) << "The job did not complete, and what it wrote cannot be kept as " << output_
                 << ": " << std::strerror(error);
  }
  return util::OkStatus();
}

util::Status OutputPlacement::AsTheUserNamedIt(const util::Status& status) const {
  if (status.ok() || partial_.empty()) return status;
  // The user never sees the partial file or the held folder: every message
  // from the encoder, the camera-motion copy or the injection names the
  // output instead.
  std::string message =
      dioptra::WithTempFileNamedForUser(ForUser(status.message()), ForUser(partial_), output_);
  // A folder removed mid-job is the cause of whatever failed.
  const std::string gone = "the output's folder " + folder_ + " no longer exists";
  if (FolderGone() && message.find(gone) == std::string::npos) message += "; " + gone;
  if (message == status.message()) return status;
  return util::Status(status.error_space(), status.code(), message);
}

}  // namespace lathe
}  // namespace vr_pelton
