#include "vr/pelton/editor/util/output_placement.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "glog/logging.h"
#include "util/files/output_files.h"
#include "vr/pelton/editor/ffmpeg/video_info.h"
#include "vr/pelton/proto/pelton_error_space.h"

namespace vr_pelton {
namespace lathe {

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
    const dioptra::CommitResult committed = dioptra::CommitTempFile(partial_, target_);
    if (!committed) {
      const std::string& reason = committed.reason;
      dioptra::DiscardTempFile(partial_);
      LOG(ERROR) << "Cannot move the written video to " << target_ << ": " << reason;
      return PeltonStatus(PeltonError::FILE_WRITE_ERROR,
                          "Cannot move the written video to " + output_ + ": " + reason);
    }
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
