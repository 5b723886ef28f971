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

namespace dioptra {
namespace records {
namespace {

// Whether the file at the output's name (`there`, read fresh) is the new
// file the record says took it: the same size and modification time, and
// the same inode where the file system keeps numbers. A record that tells
// nothing of the new file (an earlier release's) proves no file.
bool IsPlacedFile(const FileId& there, const FileRecord::Earlier& placed, bool stable) {
  if (!S_ISREG(there.mode) || placed.size < 0 || placed.mtime == 0) return false;
  if (there.size != placed.size || there.mtime != placed.mtime) return false;
  if (!stable || placed.inode == 0) return true;
  return there.inode == placed.inode &&
         (major(placed.device) == 0 || major(there.device) == 0 || there.device == placed.device);
}

}  // namespace

// The earlier file an ended process moved aside while it replaced it, once
// proved the one it moved (Locate): put back where its name is free (a cut
// between the two renames), never over a file; removed where the name holds
// the new file the record names; where the name holds any other file (the
// user's, another writer's), that file stays, and the earlier one is kept
// at a visible name in the cache folder.
Outcome SettleAside(std::string* name, const FileRecord& record, const FileRecord::Aside& aside,
                    int* count) {
  // Each file reached through one descriptor of its folder, from its proof
  // to the act (HeldFolder).
  const HeldFolder folder(record.file.path);
  const HeldFolder output(aside.original);
  FileId id;
  const Found found = Locate(record.file, &id, folder.file());
  if (found == Found::kNoFolder || found == Found::kError) {
    return LogWhyRecordWaits(*name, found, record);
  }
  // Gone, or another file at its name: nothing of the engine's to act on.
  if (found != Found::kRecordedFile) return Outcome::kDone;
  FileId there;
  bool taken = Identify(output.file(), &there);
  if (!taken && errno != ENOENT) return LogWhyRecordWaits(*name, Found::kError, record);
  // A hard link of this very file at the name: the earlier file is there.
  if (taken && there.device == id.device && there.inode == id.inode) {
    return Outcome::kDone;
  }
  Outcome otherwise;
  if (!ClaimRecord(name, record, &otherwise)) return otherwise;
  if (!taken) {
    if (RenameNoReplace(folder.file(), output.file())) {
      SyncFolderOf(output.file());
      LOG(WARNING) << "Put " << ForLog(aside.original) << " back: " << Maker(record.maker)
                   << " had moved it aside to " << ForLog(record.file.path) << " to replace it";
      ++*count;
      return Outcome::kDone;
    }
    // Gone since it was found (its folder there to say so).
    if (errno == ENOENT && IsKnownGone(folder.file())) return Outcome::kDone;
    if (errno != EEXIST) {
      LOG(WARNING) << "Cannot put " << ForLog(aside.original) << " back from "
                   << ForLog(record.file.path) << ": " << strerror(errno);
      return Outcome::kWait;
    }
    // A file came to the name meanwhile.
    taken = Identify(output.file(), &there);
    if (!taken) return LogWhyRecordWaits(*name, Found::kError, record);
  }
  const uint64_t type = FileSystemOf(FolderOf(output.file()));
  if (IsPlacedFile(there, aside.placed, type != 0 && StableIds(type))) {
    if (!RemoveFile(folder.file()) && !(errno == ENOENT && IsKnownGone(folder.file()))) {
      LOG(WARNING) << "Cannot remove the earlier " << ForLog(aside.original) << ", moved aside to "
                   << ForLog(record.file.path) << " by " << Maker(record.maker) << ": "
                   << strerror(errno);
      return Outcome::kWait;
    }
    LOG(INFO) << "Removed the earlier " << ForLog(aside.original) << ", moved aside to "
              << ForLog(record.file.path) << " by " << Maker(record.maker)
              << ": the new file holds the name";
    ++*count;
    return Outcome::kDone;
  }
  // Another file holds the name: not the engine's to replace, nor is the
  // earlier one the engine's to remove. Kept where the user sees it.
  const int fd =
      open(folder.file().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT && IsKnownGone(folder.file())) return Outcome::kDone;
    return LogWhyRecordWaits(*name, Found::kError, record);
  }
  const std::string kept = KeepFinishedFile(fd, aside.original);
  const int error = errno;
  close(fd);
  if (kept.empty()) {
    LogOnce(*name, Maker(record.maker) + " had moved the earlier " + ForLog(aside.original) +
                       " aside to " + ForLog(record.file.path) +
                       "; another file holds that name now, and the earlier one cannot be kept "
                       "in the cache folder (" + strerror(error) + "): both are left as they are");
    return Outcome::kWait;
  }
  if (!RemoveFile(folder.file()) && !(errno == ENOENT && IsKnownGone(folder.file()))) {
    LOG(WARNING) << "Cannot remove " << ForLog(record.file.path) << ", kept at " << ForLog(kept)
                 << ": " << strerror(errno);
  }
  LOG(WARNING) << Maker(record.maker) << " had moved the earlier " << ForLog(aside.original)
               << " aside to replace it; another file holds that name now, which is left as it "
               << "is: the earlier file is kept at " << ForLog(kept);
  ++*count;
  return Outcome::kDone;
}

}  // namespace records

}  // namespace dioptra
