#include "vr/pelton/editor/util/output_placement.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

#include "glog/logging.h"
#include "util/files/output_files.h"
#include "vr/pelton/editor/ffmpeg/video_info.h"
#include "vr/pelton/proto/pelton_error_space.h"

namespace vr_pelton {
namespace lathe {
namespace {

// BEGIN stand-in for dioptra::PlaceTempFileIfFree (util/files/output_files.h):
// delete this block once the library has it, and call it from
// PlaceIfNameFree below.
namespace stand_in {

mode_t NewFileMode() {
  mode_t mask = 022;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      mask = static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
      break;
    }
  }
  return 0666 & ~mask;
}

void SyncFolderOf(const std::string& path) {
  const int fd = open(dioptra::FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Puts the registered file `temp` at `target` only where that name is free
// at that moment: synced and given a new file's mode first. False with errno
// EEXIST when the name is taken, else with the cause.
bool PlaceTempFileIfFree(const std::string& temp, const std::string& target) {
  const int fd = open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  if (fsync(fd) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return false;
  }
  fchmod(fd, NewFileMode());
  close(fd);
  if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    dioptra::ForgetTempFile(temp);
    SyncFolderOf(target);
    return true;
  }
  if (errno == EEXIST) return false;
  if (errno != EXDEV) {
    // The file system refuses the flag: a hard link is never made over a name.
    if (link(temp.c_str(), target.c_str()) == 0) {
      unlink(temp.c_str());
      dioptra::ForgetTempFile(temp);
      SyncFolderOf(target);
      return true;
    }
    if (errno == EEXIST) return false;
  }
  // Neither works here: a last look at the name.
  struct stat st;
  if (lstat(target.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  if (errno != ENOENT) return false;
  return dioptra::CommitTempFile(temp, target);
}

}  // namespace stand_in
// END stand-in.

// The one call that puts a job's partial file at a name only while it is free.
bool PlaceIfNameFree(const std::string& temp, const std::string& target) {
  return stand_in::PlaceTempFileIfFree(temp, target);
}

}  // namespace

OutputPlacement::OutputPlacement(std::string output) : output_(std::move(output)) {}

OutputPlacement::~OutputPlacement() {
  if (held_) dioptra::DiscardTempFile(partial_);
}

util::Status OutputPlacement::Begin() {
  if (!dioptra::CreatePartialFileFor(output_, &target_, &partial_)) {
    const int error = errno;
    std::string reason = std::strerror(error);
    if (error != ELOOP && error != ENAMETOOLONG) {
      reason = "cannot create a file in " +
               dioptra::FolderOf(target_.empty() ? output_ : target_) + ": " + reason;
    }
    LOG(ERROR) << "Cannot write " << output_ << ": " << reason;
    return PeltonStatus(PeltonError::FILE_WRITE_ERROR,
                        "Failed to open output file: " + output_ + ": " + reason);
  }
  held_ = true;
  return util::OkStatus();
}

std::function<void()> OutputPlacement::Abandon() {
  if (!held_) return [] {};
  held_ = false;
  LOG(INFO) << "The conversion's writer did not close " << partial_
            << "; it goes once the writer has exited, and " << output_ << " is left as it is";
  return [partial = partial_] { dioptra::DiscardTempFile(partial); };
}

util::Status OutputPlacement::Finish(const util::Status& status) {
  util::Status result = status;
  if (held_) {
    util::Status placed = Place(status);
    if (result.ok()) result = placed;
  }
  return AsTheUserNamedIt(result);
}

util::Status OutputPlacement::Place(const util::Status& status) {
  held_ = false;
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
    if (!dioptra::CommitTempFile(partial_, target_)) {
      const std::string reason = std::strerror(errno);
      dioptra::DiscardTempFile(partial_);
      LOG(ERROR) << "Cannot move the written video to " << target_ << ": " << reason;
      return PeltonStatus(PeltonError::FILE_WRITE_ERROR,
                          "Cannot move the written video to " + output_ + ": " + reason);
    }
    return util::OkStatus();
  }
  // Decided now, not when the job started: a file that came to the name
  // meanwhile is the user's latest, and a partial file is worth less.
  if (PlaceIfNameFree(partial_, target_)) {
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
  // The user never sees the partial file: every message from the encoder,
  // the camera-motion copy or the injection names the output instead.
  std::string message = dioptra::WithTempFileNamedForUser(status.message(), partial_, output_);
  // A folder removed or renamed mid-job is the cause of whatever failed.
  const std::string folder = dioptra::FolderOf(target_);
  struct stat st;
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    message += "; the output's folder " + folder + " no longer exists";
  }
  if (message == status.message()) return status;
  return util::Status(status.error_space(), status.code(), message);
}

}  // namespace lathe
}  // namespace vr_pelton
