#include "util/files/file_records_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "glog/logging.h"
#include "util/files/file_copies.h"
#include "util/files/file_io.h"
#include "util/files/temp_files.h"

namespace dioptra {
namespace records {
namespace {

// What the output's name holds beside the finished file a copy was
// writing over it when its maker ended.
enum class CopyState {
  kSameBytes,    // the finished file's bytes: the copy completed
  kNeverBegan,   // the earlier file, unchanged
  kCut,          // the earlier file, cut by the copy: a prefix of the
                 // finished file, or old bytes after a new prefix
  kCannotTell,   // anything else: another file, the user's change, no file
};

// Tells what `out` (the file at the output's name, -1 where there is none)
// holds against the finished file open at `finished` (of `finished_size`
// bytes). Only what the record confirms counts: the earlier file's
// identity, size and modification time before the copy's first change, and
// how many bytes it held alike with the finished file then.
CopyState TellCopyState(const FileRecord::Earlier& earlier, int finished, int64_t finished_size,
                        int out) {
  struct statx st;
  if (out < 0 || statx(out, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &st) != 0 ||
      !S_ISREG(st.stx_mode)) {
    return CopyState::kCannotTell;
  }
  const int64_t size = static_cast<int64_t>(st.stx_size);
  const int64_t common = CommonPrefix(finished, out);
  if (common < 0) return CopyState::kCannotTell;
  if (size == finished_size && common == finished_size) return CopyState::kSameBytes;
  // The same file as before the copy (the copy writes through it), where a
  // record says which that was and the numbers last.
  if (!MayBeEarlierFile(earlier, makedev(st.stx_dev_major, st.stx_dev_minor),
                        static_cast<ino_t>(st.stx_ino))) {
    return CopyState::kCannotTell;
  }
  const int64_t mtime = int64_t{st.stx_mtime.tv_sec} * 1000000000 + st.stx_mtime.tv_nsec;
  const int64_t alike = earlier.alike;
  // Its size and time as they were, and no byte beyond what it held alike
  // with the finished file: a write of those bytes changes nothing.
  if (size == earlier.size && mtime == earlier.mtime && alike >= 0 &&
      alike < kComparedBeforeCopy && common <= alike) {
    return CopyState::kNeverBegan;
  }
  if (common == size && size <= finished_size) return CopyState::kCut;
  if (size == earlier.size && alike >= 0 && common > alike) return CopyState::kCut;
  return CopyState::kCannotTell;
}

// Right before the roll-forward writes: whether the name still holds the
// file the copy cut (`out`), as it was when it was told (`told`, its state
// then). Writers of this engine wait for the record's lock, which the sweep
// holds, before they place a file at the name; any other (the user's, an
// earlier release) may have put another file there, or written this one,
// while it was compared (a slow drive reads for long), and the copy must
// not go over that.
// `original` is the output's name through its held folder. Any write by
// another since it was told already counts as a change, so it is judged as
// a file only this settle writes (what it holds compared too).
bool StillTheCutFile(const std::string& original, int out, const struct stat& told) {
  FileSeen seen;
  struct statx named;
  // Followed: a link at the output's name is the user's own, to where the output is kept.
  if (!SeeFile(out, &seen) ||
      statx(AT_FDCWD, original.c_str(), AT_STATX_FORCE_SYNC, STATX_BASIC_STATS | STATX_BTIME,
            &named) != 0 ||
      !IsFileSeen(named, seen, out, /*written_by_us=*/true)) {
    return false;
  }
  // Unchanged since it was told.
  struct stat now;
  return fstat(out, &now) == 0 && now.st_ino == told.st_ino &&
         now.st_size == told.st_size && now.st_mtim.tv_sec == told.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == told.st_mtim.tv_nsec;
}

// Whether two paths name the same folder (names through held folders, or
// the cache folder's, which no one else can write).
bool SameFolder(const std::string& a, const std::string& b) {
  struct stat first, second;
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Whether the finished file a record names (found as `id`) is one the
// engine wrote for that copy: a name it gives its temporary files, in its
// cache folder (where the record is, `name`) or beside the output (where
// the output's folder refused a rename), this user's where the file
// system shows owners as they were written. A copy from anywhere else
// would put someone else's bytes at the user's name. The folders compared
// are those held (`finished_at`, `output_at`: HeldFolder::file()), which
// the settle then acts through.
bool FinishedFileOfOurs(const std::string& name, const FileRecord& record, const FileId& id,
                        const std::string& finished_at, const std::string& output_at) {
  if (!IsEngineMadeName(record.file.path, FileRecord::kFinished)) return false;
  if (id.stable && id.uid != geteuid()) return false;
  const std::string folder = FolderOf(finished_at);
  return SameFolder(folder, FolderOf(name)) || SameFolder(folder, FolderOf(output_at));
}

}  // namespace

bool MayBeEarlierFile(const FileRecord::Earlier& earlier, dev_t device, ino_t inode) {
  return earlier.inode != 0 && inode == earlier.inode &&
         (major(device) == 0 || major(earlier.device) == 0 || device == earlier.device);
}

// The finished file an ended process was copying over the earlier output
// (the only whole copy until that copy completed): the copy is finished
// where the name still holds the file it was writing; the finished file is
// removed where the name holds its bytes, or the earlier file the copy
// never began to change; elsewhere it is kept at a visible name in the
// cache folder, which the log names. No whole file stays hidden.
Outcome SettleFinished(std::string* name, const FileRecord& record,
                       const FileRecord::Finished& copy, int* count, bool* holds_finished) {
  *holds_finished = false;
  // Each file reached through one descriptor of its folder, from its proof
  // to the act (HeldFolder). The output's own name is followed where it is
  // a link (the user's link to where the output is kept): what it leads to
  // is written only where it is, by device and inode, the file the copy
  // was writing (TellCopyState), and still so right before the write.
  const HeldFolder folder(record.file.path);
  const HeldFolder output(copy.original);
  FileId id;
  const Found found = Locate(record.file, &id, folder.file());
  if (found == Found::kNoFolder || found == Found::kError) {
    return LogWhyRecordWaits(*name, found, record);
  }
  if (found != Found::kRecordedFile) return Outcome::kDone;
  if (!FinishedFileOfOurs(*name, record, id, folder.file(), output.file())) {
    LOG(WARNING) << "The record " << ForLog(*name) << " names " << ForLog(record.file.path)
                 << " as a finished file to copy over " << ForLog(copy.original)
                 << ", which is no file the engine made for it: it is dropped, and both files "
                 << "left as they are";
    return Outcome::kDone;
  }
  // One roll-forward at a time: never two writers of the output.
  Outcome otherwise;
  if (!ClaimRecord(name, record, &otherwise)) return otherwise;
  const int finished =
      open(folder.file().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (finished < 0) {
    if (errno == ENOENT && IsKnownGone(folder.file())) return Outcome::kDone;
    return LogWhyRecordWaits(*name, Found::kError, record);
  }
  // The file at the output's name, opened only as a regular file (an open
  // of a device may act on it); -1 where there is none, or another kind.
  int out = -1;
  bool writable = false;
  struct stat there;
  if (stat(output.file().c_str(), &there) == 0) {
    if (S_ISREG(there.st_mode)) {
      out = open(output.file().c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      writable = out >= 0;
      if (out < 0) out = open(output.file().c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (out < 0 && errno != EACCES) {
        close(finished);
        return LogWhyRecordWaits(*name, Found::kError, record);
      }
    }
  } else if (!(errno == ENOENT && IsKnownGone(output.file())) && errno != ELOOP &&
             errno != EACCES) {
    // Its folder away (a drive unmounted), or it cannot be told now.
    const Found why = errno == ENOENT || errno == ENOTDIR ? Found::kNoFolder : Found::kError;
    close(finished);
    return LogWhyRecordWaits(*name, why, record);
  }
  struct stat told;
  const bool seen = out >= 0 && fstat(out, &told) == 0;
  CopyState state = TellCopyState(copy.earlier, finished, id.size, out);
  std::string done;
  if (state == CopyState::kCut && !writable) state = CopyState::kCannotTell;
  // Another file took the name, or this one changed, since it was examined.
  bool moved_on = false;
  if (state == CopyState::kCut && (!seen || !StillTheCutFile(output.file(), out, told))) {
    moved_on = true;
    state = CopyState::kCannotTell;
  }
  if (state == CopyState::kCut) {
    bool changed = false;
    if (CopyContents(finished, out, &changed)) {
      done = "finished copying it over " + ForLog(copy.original) + ", which " + Maker(record.maker) +
             " had cut short";
    } else {
      LOG(ERROR) << "Cannot finish copying " << ForLog(record.file.path) << " over " << ForLog(copy.original)
                 << ", which " << Maker(record.maker) << " had cut short: " << strerror(errno);
      state = CopyState::kCannotTell;
    }
  } else if (state == CopyState::kSameBytes) {
    done = "a copy of " + ForLog(copy.original) + ", which holds the same bytes, left by " +
           Maker(record.maker);
  } else if (state == CopyState::kNeverBegan) {
    done = "left by " + Maker(record.maker) + " before its copy over " + ForLog(copy.original) +
           " began (the earlier file there is as it was)";
  }
  if (out >= 0 && close(out) != 0 && state == CopyState::kCut) {
    LOG(ERROR) << "Cannot finish copying " << ForLog(record.file.path) << " over " << ForLog(copy.original) << ": "
               << strerror(errno);
    state = CopyState::kCannotTell;
  }
  *holds_finished = state == CopyState::kCut || state == CopyState::kSameBytes;
  std::string kept;
  if (state == CopyState::kCannotTell) {
    kept = KeepFinishedFile(finished, copy.original);
    if (kept.empty()) {
      LOG(ERROR) << Maker(record.maker) << " was copying the finished " << ForLog(copy.original)
                 << " over the earlier file there, which may be cut; the finished file, at "
                 << ForLog(record.file.path) << ", cannot be kept in the cache folder: " << strerror(errno);
      close(finished);
      return Outcome::kWait;
    }
  }
  // Closed before its removal (a share refuses to remove an open file).
  close(finished);
  if (!RemoveFile(folder.file()) && !(errno == ENOENT && IsKnownGone(folder.file()))) {
    LOG(WARNING) << "Cannot remove " << ForLog(record.file.path) << ": " << strerror(errno);
    // Kept visible already: the hidden one is another copy of it.
    if (kept.empty()) return Outcome::kWait;
  }
  if (kept.empty()) {
    LOG(WARNING) << "Removed " << ForLog(record.file.path) << ", " << done;
  } else if (moved_on) {
    LOG(WARNING) << Maker(record.maker) << " was copying the finished " << ForLog(copy.original)
                 << " over the earlier file there; another file took that name, or changed it, "
                 << "before the copy could be finished: the finished file is kept at " << ForLog(kept);
  } else {
    LOG(WARNING) << Maker(record.maker) << " was copying the finished " << ForLog(copy.original)
                 << " over the earlier file there, which may be cut; whether that copy had begun "
                 << "cannot be told: the finished file is kept at " << ForLog(kept);
  }
  ++*count;
  return Outcome::kDone;
}

}  // namespace records

}  // namespace dioptra
