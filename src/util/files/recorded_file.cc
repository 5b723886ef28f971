#include "util/files/file_records_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "util/files/file_io.h"

namespace dioptra {
namespace records {

// `path` is a file's name through the folder a settle holds (HeldFolder),
// or a name only told (a record made).
bool Identify(const std::string& path, FileId* id, bool follow) {
  // Read fresh: a FUSE or network mount's cached attributes of a name may
  // be another file's, or this one's before a write through another
  // spelling.
  struct statx st;
  if (statx(AT_FDCWD, path.c_str(), (follow ? 0 : AT_SYMLINK_NOFOLLOW) | AT_STATX_FORCE_SYNC,
            STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    return false;
  }
  id->device = makedev(st.stx_dev_major, st.stx_dev_minor);
  id->inode = static_cast<ino_t>(st.stx_ino);
  id->birth = (st.stx_mask & STATX_BTIME) != 0
                  ? int64_t{st.stx_btime.tv_sec} * 1000000000 + st.stx_btime.tv_nsec
                  : 0;
  id->size = static_cast<int64_t>(st.stx_size);
  id->mtime = int64_t{st.stx_mtime.tv_sec} * 1000000000 + st.stx_mtime.tv_nsec;
  id->mode = st.stx_mode;
  id->uid = st.stx_uid;
  return true;
}

bool IsRecordedFile(const FileId& id, const RecordedFile& file) {
  if (!S_ISREG(id.mode)) return false;
  if (file.size >= 0 && id.size != file.size) return false;
  if (file.birth != 0 && id.birth != 0) return file.birth == id.birth;
  if (!file.stable_id || !id.stable) return true;
  if (file.inode != 0 && id.inode != file.inode) return false;
  // Anonymous devices (major 0: btrfs subvolumes, overlays) are numbered
  // at each mount.
  return file.device == 0 || major(file.device) == 0 || major(id.device) == 0 ||
         id.device == file.device;
}

HeldFolder::HeldFolder(const std::string& path) : file_(path) {
  std::string folder, base;
  SplitFolder(path, &folder, &base);
  if (base.empty()) return;
  fd_ = open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ >= 0) file_ = "/proc/self/fd/" + std::to_string(fd_) + "/" + base;
  // No /proc: the path, as before.
  struct stat st;
  if (fd_ >= 0 && stat(("/proc/self/fd/" + std::to_string(fd_)).c_str(), &st) != 0) file_ = path;
}

HeldFolder::~HeldFolder() {
  if (fd_ >= 0) close(fd_);
}

Found Locate(const RecordedFile& file, FileId* id, const std::string& at) {
  const std::string& path = at.empty() ? file.path : at;
  const std::string folder = FolderOf(path);
  // Another drive in the place of the file's (a card swapped for another
  // at the same mount point): what is there is not what the record means.
  if (!file.file_system_id.empty()) {
    const std::string now = FileSystemIdOf(folder);
    if (!now.empty() && now != file.file_system_id) return Found::kNoFolder;
  }
  if (Identify(path, id)) {
    const uint64_t type = FileSystemOf(folder);
    id->stable = type != 0 && StableIds(type);
    // A record that tells nothing of the file (no device, inode or birth:
    // written before the file was made, or on a mount that keeps none)
    // stands only for a name the engine makes, which no one else gives.
    const bool told = file.device != 0 || file.inode != 0 || file.birth != 0;
    if (!told && !IsEngineMadeName(file.path, FileRecord::kTemporary) &&
        !IsEngineMadeName(file.path, FileRecord::kAside)) {
      return Found::kOther;
    }
    return IsRecordedFile(*id, file) ? Found::kRecordedFile : Found::kOther;
  }
  if (errno != ENOENT && errno != ENOTDIR) return Found::kError;
  // The file's absence is told from its drive's: an unmounted drive leaves
  // no folder, or an empty mount point on another file system.
  // A folder named through a link (a home under /usr/home) is the folder.
  // Only told: the folder held where it could be opened (HeldFolder).
  FileId dir;
  if (!Identify(folder, &dir, /*follow=*/true)) {
    return errno == ENOENT || errno == ENOTDIR ? Found::kNoFolder : Found::kError;
  }
  if (!S_ISDIR(dir.mode)) return Found::kNoFolder;
  const uint64_t type = FileSystemOf(folder);
  if (type == 0) return Found::kError;
  if (file.file_system != 0 && type != file.file_system) return Found::kNoFolder;
  // A FUSE or network file system that no id names (fusefat gives every
  // card the same source, and the kernel none an id): another card in the
  // place of the file's cannot be told from its own, so the file's absence
  // proves nothing yet.
  if (!StableIds(type) && (file.file_system_id.empty() || FileSystemIdOf(folder).empty())) {
    return Found::kNoFolder;
  }
  return Found::kNothing;
}

std::string Maker(const RecordMaker& maker) {
  return "a process that ended (pid " + std::to_string(maker.pid) +
         (maker.host.empty() ? std::string() : " on " + ForLog(maker.host)) + ")";
}

Outcome LogWhyRecordWaits(const std::string& name, Found found, const FileRecord& record) {
  if (found == Found::kNoFolder) {
    LogOnce(name, "The folder of " + ForLog(record.file.path) + ", left by " + Maker(record.maker) +
                      ", is not there, or its drive cannot be told from another (a drive unmounted, or "
                      "another in its place?): its record " +
                      ForLog(name) + " waits for it");
  } else {
    LogOnce(name, "Cannot look at " + ForLog(record.file.path) + ", left by " + Maker(record.maker) + ": " +
                      strerror(errno) + "; its record " + ForLog(name) + " is kept for a later sweep");
  }
  return Outcome::kWait;
}

}  // namespace records

}  // namespace dioptra
