#include "vr/pelton/editor/util/output_placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "glog/logging.h"
#include "util/files/file_records.h"
#include "util/files/file_copies.h"
#include "util/files/file_io.h"
#include "util/files/output_files.h"
#include "util/files/temp_files.h"
#include "vr/pelton/editor/ffmpeg/video_info.h"
#include "vr/pelton/proto/pelton_error_space.h"

namespace vr_pelton {
namespace lathe {

Fate DecideFate(const JobEnd& end) {
  // What does not play never takes the name, and is worth nothing kept.
  if (end.written == Written::kNothing || end.written == Written::kUnplayable) return Fate::kRemove;
  if (!end.completed) {
    // A job that did not complete: its file goes unless the name is free
    // for it where it lies; one that cannot be read is not judged.
    if (end.folder_gone || end.placement_failed || end.written == Written::kUnreadable) {
      return Fate::kRemove;
    }
    return Fate::kPlaceIfFree;
  }
  // A completed job's file is never lost because it cannot take the name.
  if (end.folder_gone || end.placement_failed || end.written == Written::kUnreadable) {
    return Fate::kKeep;
  }
  return Fate::kPlaceOver;
}

OutputPlacement::OutputPlacement(std::string output, std::function<void()> on_placed)
    : output_(std::move(output)), on_placed_(std::move(on_placed)) {}

OutputPlacement::~OutputPlacement() {
  held_written_.Release();
  if (held_partial_) dioptra::DiscardTempFile(made_);
  // Last: a path through the held folder would name whatever takes its
  // number next.
  held_folder_.Release();
}

util::Status OutputPlacement::Begin() {
  std::string link_refused;
  const auto refused = [this, &link_refused](int error, const std::string& folder) {
    std::string reason = std::strerror(error);
    if (!link_refused.empty()) {
      reason = link_refused;
    } else if (error != ELOOP && error != ENAMETOOLONG) {
      reason = "cannot create a file in " + folder + ": " + reason;
    }
    LOG(ERROR) << "Cannot write " << output_ << ": " << reason;
    return PeltonStatus(PeltonError::FILE_WRITE_ERROR,
                        "Failed to open output file: " + output_ + ": " + reason);
  };
  // Resolved once, here: from now on the output is its held folder and its
  // name there, whatever is put at its path or its name meanwhile.
  std::string resolved;
  if (!dioptra::ResolveOutput(output_, &resolved, &link_refused)) {
    return refused(errno, dioptra::FolderOf(output_));
  }
  std::string base;
  dioptra::SplitFolder(resolved, &folder_prefix_, &base);
  folder_ = dioptra::FolderOf(resolved);
  held_folder_ = dioptra::HeldPath::Folder(folder_, folder_prefix_);
  if (!held_folder_.held()) return refused(errno, folder_);
  target_ = held_folder_.path() + base;
  if (!dioptra::CreatePartialFileAt(target_, &made_)) {
    const int error = errno;
    return refused(error, folder_);
  }
  partial_ = made_.path();
  held_partial_ = true;
  // The rewrite after the encode reaches the file through it: its log lines
  // and messages name the output, as the partial file's own name would be.
  const std::string name = dioptra::NameForMessages(dioptra::PathsForUser(partial_), output_);
  // From the descriptor of its creation, never from its name: another user
  // who may write the folder may have put anything there since.
  const std::string made = dioptra::TempFileHeldPath(made_);
  held_written_ = made.empty() ? dioptra::HeldPath() : dioptra::HeldPath::File(made, name);
  if (!held_written_.held()) {
    LOG(WARNING) << "Cannot hold the file written for " << output_ << " (" << std::strerror(errno)
                 << "): it is reached by its name";
  }
  written_ = held_written_.held() ? held_written_.path() : partial_;
  return util::OkStatus();
}

bool OutputPlacement::FolderGone() const {
  // A removed folder has no links left; a renamed one keeps its own, and a
  // share that does not answer answers nothing.
  struct stat st;
  return held_folder_.held() && fstat(held_folder_.fd(), &st) == 0 && st.st_nlink == 0;
}

std::string OutputPlacement::KeepWritten(std::string* reason) const {
  // Through the held descriptor: the file's name went with its folder, or
  // hides behind one the user locked.
  const int from = held_written_.held() ? open(written_.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  // Where the held descriptor reaches whatever is at the name, only the file
  // written is kept.
  if (from >= 0 && !dioptra::ProvenTempFile(made_, from)) {
    close(from);
    *reason = "another program replaced the file being written";
    return std::string();
  }
  if (from < 0) {
    *reason = held_written_.held() ? std::strerror(errno) : "it was not held";
    return std::string();
  }
  const std::string kept = dioptra::KeepFinishedFile(from, target_);
  if (kept.empty()) *reason = dioptra::CacheFolder() + ": " + std::strerror(errno);
  close(from);
  return kept;
}

util::Status OutputPlacement::Finish(const util::Status& status) {
  // Named while the partial file it may mention is still held.
  util::Status result = AsTheUserNamedIt(status);
  if (held_partial_) {
    util::Status placed = Place(status);
    if (result.ok()) result = AsTheUserNamedIt(placed);
  }
  return result;
}

Written OutputPlacement::Examine(std::string* cause) const {
  // Through the descriptor: a folder the user locked meanwhile (no search
  // right) hides the file's name, not the file.
  struct stat st;
  // By its name in its folder only where no descriptor is held (no /proc),
  // never a link.
  const int examined = held_written_.held()
                           ? fstat(held_written_.fd(), &st)
                           : fstatat(made_.folder(), made_.name().c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (examined != 0) {
    *cause = std::strerror(errno);
    return Written::kUnreadable;
  }
  if (st.st_size == 0) return Written::kNothing;
  // written_: through the descriptor of the file's creation.
  const int fd = open(written_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *cause = std::strerror(errno);
    return Written::kUnreadable;
  }
  close(fd);
  util::Status playable = CheckPlayableVideoFile(written_);
  if (!playable.ok()) {
    *cause = playable.message();
    return Written::kUnplayable;
  }
  return Written::kWhole;
}

dioptra::CommitResult OutputPlacement::PlaceOver() {
  dioptra::CommitResult committed = dioptra::CommitTempFile(made_, on_placed_);
  if (committed) return committed;
  committed.reason = dioptra::PathsForUser(committed.reason);
  LOG(ERROR) << "Cannot move the written video to " << output_ << ": " << committed.reason;
  return committed;
}

bool OutputPlacement::PlaceAnew(std::string* reason, std::string* kept_at) {
  // written_: through the descriptor of the file's creation.
  const int from = open(written_.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) {
    *reason = std::strerror(errno);
    return false;
  }
  // Another file put at its name is not written anew at the output.
  if (!dioptra::ProvenTempFile(made_, from)) {
    *reason = "another program replaced the file being written";
    close(from);
    return false;
  }
  // Into the folder held since the job began, for the output's name there:
  // a link put at that name meanwhile is not followed (the commit replaces
  // it), nor is the output's path looked up again.
  dioptra::NewFile temp;
  const int out = dioptra::CreateTempFileLike(made_, &temp);
  bool ok = out >= 0 && dioptra::CopyContents(from, out);
  struct stat copied;
  const auto blocks = out >= 0 ? dioptra::WrittenBlocksOf(temp) : nullptr;
  // Copied within the kernel: its length is all that is told.
  if (blocks && ok && fstat(out, &copied) == 0) blocks->Changed(0, static_cast<uint64_t>(copied.st_size));
  int error = errno;
  if (out >= 0 && close(out) != 0 && ok) {
    ok = false;
    error = errno;
  }
  close(from);
  if (!ok) {
    *reason = std::strerror(error);
    if (out >= 0) dioptra::DiscardTempFile(temp);
    return false;
  }
  const dioptra::CommitResult committed = dioptra::CommitTempFile(temp, on_placed_);
  if (!committed) {
    // `reason` says where the library kept this copy, if it did.
    *reason = dioptra::PathsForUser(committed.reason);
    *kept_at = committed.kept_at;
    dioptra::DiscardTempFile(temp);
    return false;
  }
  return true;
}

util::Status OutputPlacement::Place(const util::Status& status) {
  held_partial_ = false;
  JobEnd end;
  end.completed = status.ok();
  // Its file was made in that folder, not in the cache folder.
  end.folder_gone = FolderGone() && made_.beside_target();
  std::string cause;
  end.written = Examine(&cause);
  const std::string gone = "the output's folder " + folder_ + " no longer exists";
  if (end.folder_gone) {
    cause = gone;
  } else if (end.written == Written::kUnreadable) {
    cause = "it cannot be read: " + cause;
  }
  Fate fate = DecideFate(end);
  // The answer when the job completed but its file did not take the name.
  util::Status answer;
  // Another writer held the name for the whole wait: the file is kept
  // elsewhere at once, not placed anew after another such wait.
  bool held_by_another = false;
  if (fate == Fate::kPlaceOver) {
    const dioptra::CommitResult placed = PlaceOver();
    cause = placed.reason;
    if (placed) {
    } else if (placed.error == ECANCELED) {
      // A cancel reached the wait for another writer: nothing was written
      // at the name, and the job's file goes with the job.
      answer = util::CancelledError("The job was cancelled while it waited for another writer of " +
                                    output_ + ", which was left as it was");
      fate = Fate::kRemove;
    } else if (placed.replaced) {
      // Nothing was done to what the names lead to; the finished video was
      // copied from this job's own file.
      answer = PeltonStatus(PeltonError::FILE_WRITE_ERROR,
                            "Another program replaced the file being written for " + output_ +
                                (placed.kept_at.empty()
                                     ? "; what was written cannot be kept in " +
                                           dioptra::CacheFolder()
                                     : "; the finished video is kept at " + placed.kept_at));
      fate = Fate::kRemove;
    } else if (placed.overtaken) {
      answer = PeltonStatus(PeltonError::FILE_WRITE_ERROR,
                            "Another program wrote " + output_ +
                                " while this export was being placed" +
                                (placed.kept_at.empty()
                                     ? "; what was written cannot be kept in " +
                                           dioptra::CacheFolder()
                                     : "; the finished video is kept at " + placed.kept_at));
      fate = Fate::kRemove;
    } else if (!placed.kept_at.empty()) {
      // Kept by the copy over the output that failed; `cause` says where.
      answer = PeltonStatus(PeltonError::FILE_WRITE_ERROR,
                            "Cannot move the written video to " + output_ + ": " + cause);
      fate = Fate::kRemove;
    } else {
      held_by_another = placed.error == EBUSY;
      end.placement_failed = true;
      fate = DecideFate(end);
    }
  } else if (fate == Fate::kPlaceIfFree) {
    // Decided now, not when the job started: a file that came to the name
    // meanwhile is the user's latest, and a partial file is worth less.
    if (dioptra::PlaceTempFileIfFree(made_)) {
      LOG(INFO) << "The job did not complete; what it wrote is kept as " << output_;
    } else {
      const int error = errno;
      if (error == EEXIST) {
        LOG(INFO) << "The job did not complete: " << output_ << " was left as it was";
      } else {
        LOG(WARNING) << "The job did not complete, and what it wrote cannot be kept as " << output_
                     << ": " << std::strerror(error);
      }
      end.placement_failed = true;
      fate = DecideFate(end);
    }
  }
  if (fate == Fate::kKeep) {
    // At the output's name where the folder still takes a file (the partial
    // file's hidden name went, say), else in the cache folder.
    std::string again, kept_again;
    if (!end.folder_gone && !held_by_another && end.written == Written::kWhole &&
        PlaceAnew(&again, &kept_again)) {
      LOG(WARNING) << "The written video could not take the name " << output_ << " (" << cause
                   << "); it was written there anew from what the job holds";
    } else if (!kept_again.empty()) {
      answer = PeltonStatus(PeltonError::FILE_WRITE_ERROR,
                            "Cannot move the written video to " + output_ + ": " + again);
    } else {
      std::string reason;
      const std::string kept = KeepWritten(&reason);
      // Out of reach now (a share that went away before the rename), the
      // whole file is recorded as the only copy of the output: no sweep
      // removes it, and the next start keeps it at a visible name, or drops
      // it where the name turns out to hold its bytes.
      const bool left_whole = kept.empty() && end.written == Written::kWhole &&
                              !end.folder_gone &&
                              dioptra::MarkTempFileFinished(made_, target_);
      const std::string message =
          "Cannot move the written video to " + output_ + ": " + cause +
          (!kept.empty()  ? "; the finished video is kept at " + kept
           : left_whole ? "; the finished video is kept beside it, hidden, until the engine's "
                          "next start keeps it in " + dioptra::CacheFolder()
                        : "; what was written cannot be kept: " + reason);
      LOG(ERROR) << message;
      answer = PeltonStatus(PeltonError::FILE_WRITE_ERROR, message);
    }
    fate = Fate::kRemove;
  } else if (fate == Fate::kRemove && end.completed && answer.ok()) {
    if (end.written == Written::kNothing) {
      answer = PeltonStatus(PeltonError::FILE_WRITE_ERROR, "No video was written to " + output_);
    } else if (end.written == Written::kUnplayable) {
      answer = PeltonStatus(PeltonError::FILE_WRITE_ERROR,
                            dioptra::PathsForUser(cause) + "; " + output_ +
                                " was left as it was");
    }
  }
  // No descriptor of this process's is open on the file it removes (the
  // held one opens nothing on the file system, but a share may not know).
  held_written_.Release();
  // A file that took the name is no longer this object's to remove.
  if (fate == Fate::kRemove) dioptra::DiscardTempFile(made_);
  return answer;
}

util::Status OutputPlacement::AsTheUserNamedIt(const util::Status& status) const {
  if (status.ok() || partial_.empty()) return status;
  // The user never sees the partial file or the held folder: every message
  // from the encoder, the camera-motion copy or the injection names the
  // output instead.
  std::string message =
      dioptra::MessageForUser(status.message(), dioptra::PathsForUser(partial_), output_);
  // A folder removed mid-job is the cause of whatever failed.
  const std::string gone = "the output's folder " + folder_ + " no longer exists";
  if (FolderGone() && message.find(gone) == std::string::npos) message += "; " + gone;
  if (message == status.message()) return status;
  return util::Status(status.error_space(), status.code(), message);
}

}  // namespace lathe
}  // namespace vr_pelton
