#include "util/files/output_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "glog/logging.h"
#include "util/files/copy_over.h"
#include "util/files/file_attributes.h"
#include "util/files/file_io.h"
#include "util/files/file_records.h"
#include "util/files/same_file.h"
#include "util/files/file_records_internal.h"
#include "util/files/temp_files.h"
#include "util/files/writer_wait.h"

namespace dioptra {
namespace {

constexpr char kPartialMark[] = ".partial-";
constexpr char kAsideMark[] = ".earlier-";
// Symbolic links followed before a chain counts as a loop (the kernel's own
// limit).
constexpr int kMaxLinks = 40;
// What programs ask for when they make a file (ffmpeg, cp, touch): the
// umask, or the folder's default ACL, then decides what it gets.
constexpr mode_t kNewFileMode = 0666;

// `text` cut to at most `size` bytes, never inside a UTF-8 sequence.
std::string CutName(const std::string& text, size_t size) {
  if (text.size() <= size) return text;
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  return text.substr(0, size);
}

// True when `name` in the folder held at `folder` is a regular file this
// process may write. Opening it for writing changes nothing; a FIFO cannot
// hold the open.
bool IsWritableFile(int folder, const std::string& name) {
  // A link there never followed: only a look (nothing is written through
  // it), and closed at once.
  const int fd =
      openat(folder, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  return regular;
}

// The longest name the folder held at `folder` takes.
size_t NameMax(int folder) {
  const long limit = fpathconf(folder, _PC_NAME_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : 255;
}

// A registered temporary file for an output named `base`, in the folder
// held at `folder`, spelled `dir` (with its slash, or ""), made with
// `mode`. Its name fits the folder's name limit: the part taken from `base`
// is shortened, the extension kept (muxers pick their format by it).
int CreateTempIn(int folder, const std::string& dir, const std::string& base, NewFile* file,
                 mode_t mode) {
  const size_t name_max = NameMax(folder);
  const size_t dot = base.find_last_of('.');
  std::string extension = dot == std::string::npos ? std::string() : base.substr(dot);
  // The six "X" CreateUniqueFile replaces.
  const size_t fixed = 1 + (sizeof(kPartialMark) - 1) + 6;
  // An extension too long to keep beside a readable part of the name.
  if (fixed + extension.size() + 8 > name_max) extension.clear();
  const size_t room = name_max > fixed + extension.size() ? name_max - fixed - extension.size() : 1;
  std::string name = "." + CutName(base, room) + kPartialMark + "XXXXXX" + extension;
  return CreateRegisteredTempFileIn(folder, dir, &name, file, static_cast<int>(extension.size()),
                                    mode);
}

// The temporary file for the output at `*target`, made with `mode`: beside
// it, or in the cache folder when its folder refuses new files but the
// output may be written.
int CreateWriterFile(const std::string& target, int target_folder, NewFile* file, mode_t mode) {
  std::string dir, base;
  SplitFolder(target, &dir, &base);
  // Found now, not by the rename at the end of all the work.
  if (base.size() > NameMax(target_folder)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = CreateTempIn(target_folder, dir, base, file, mode);
  if (fd >= 0 || (errno != EACCES && errno != EPERM)) return fd;
  const int refused = errno;
  if (!IsWritableFile(target_folder, base)) {
    errno = refused;
    return -1;
  }
  const std::string cache = CacheFolder();
  // The engine's own folder, opened where it is now.
  const int cache_folder = open(cache.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  fd = cache_folder < 0 ? -1 : CreateTempIn(cache_folder, cache, base, file, mode);
  if (cache_folder >= 0) close(cache_folder);
  if (fd < 0) {
    errno = refused;
    return -1;
  }
  LOG(WARNING) << "No file can be made in " << PathsForUser(dir.empty() ? "." : dir) << " ("
               << strerror(refused) << ") but " << PathsForUser(target) << " may be written: it is written in "
               << cache << " first, then copied over " << PathsForUser(target)
               << " once the room for it is reserved"
               << "; the earlier file there is not protected while that copy runs: until it is "
               << "complete, the finished file in " << cache << " is the only whole copy";
  return fd;
}

// The rename answers of file systems that cannot rename the file there,
// where copying it over the output may still work.
bool RenameRefused(int error) {
  return error == EXDEV || error == EPERM || error == EACCES || error == ENOTSUP ||
         error == EOPNOTSUPP || error == EINVAL || error == ENOSYS || error == EBUSY;
}

// A hidden name in the folder held at `folder` for the earlier file at
// `base` while a new file takes its name: the output's name where it fits,
// so that a file left there says what it is. `attempt` counts the names
// tried.
std::string AsideName(int folder, const std::string& base, int attempt) {
  const bool with_name = 1 + base.size() + (sizeof(kAsideMark) - 1) + 6 <= NameMax(folder);
  std::string name = "." + (with_name ? base : std::string("lathe")) + kAsideMark + "XXXXXX";
  PickUniqueName(&name[0], 0, attempt);
  return name;
}

// After a rename of `file` (as statx saw it before: `was`) over its output
// that answered `error`: whether it was done all the same, as a share whose
// server did the rename and went away before it answered leaves it. Looked
// at afresh: the hidden name gone from its folder, and the output's name
// holding that file, the same inode where the file system keeps numbers,
// else the same size and modification time.
bool RenameWasDone(const NewFile& file, const struct statx& was, int error) {
  if (RenameRefused(error) || error == EEXIST || error == ENOENT) return false;
  struct statx now;
  // Looks at what the names hold now, never following a link; the output's
  // name is proved to hold the file made afterwards (NameHoldsTempFile).
  if (!IsKnownGoneAt(file.folder(), file.name())) return false;
  if (statx(file.target_folder(), file.target_name().c_str(),
            AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &now) != 0 ||
      !S_ISREG(now.stx_mode) || now.stx_size != was.stx_size) {
    return false;
  }
  struct statfs fs;
  // Only the kind of file system the output's folder is on.
  const bool ids = fstatfs(file.target_folder(), &fs) == 0 &&
                   records::StableIds(static_cast<uint64_t>(fs.f_type));
  const bool same =
      ids ? now.stx_ino == was.stx_ino && now.stx_dev_major == was.stx_dev_major &&
                now.stx_dev_minor == was.stx_dev_minor
          : now.stx_mtime.tv_sec == was.stx_mtime.tv_sec &&
                now.stx_mtime.tv_nsec == was.stx_mtime.tv_nsec;
  if (same) {
    LOG(WARNING) << "The rename of the new file onto " << PathsForUser(file.target())
                 << " answered " << strerror(error) << ", yet it was done: the name holds the new file";
  }
  return same;
}

// A commit that found the file being written replaced by another program
// at `name` (its hidden name before the rename, or the output's right
// after): nothing is done to what the names lead to; the finished file is
// copied from the descriptor of its creation to a visible name in the
// user's cache folder, and it is no longer tracked (whatever is at its
// hidden name now is not this process's to remove).
CommitResult Replaced(const NewFile& temp) {
  const std::string& target = temp.target();
  // Its record unrenewed for as long as a sweep waits: a sweep may have
  // taken it, and another file come to the name since.
  const bool lapsed = TempFileLeaseLapsed(temp);
  if (lapsed) {
    LOG(ERROR) << PathsForUser(temp.path()) << " is no longer the file this job wrote: its record could "
               << "not be renewed for as long as a sweep waits, and a sweep took it meanwhile";
  }
  CommitResult result = CommitFailed(lapsed ? ESTALE : EEXIST);
  result.replaced = true;
  result.reason = "another program replaced the file being written for " + PathsForUser(target);
  LOG(ERROR) << "Another program replaced the file being written for " << PathsForUser(target)
             << ": nothing is done to what its names now hold";
  const int fd = OpenTempFile(temp, O_RDONLY);
  // Where the held descriptor reaches whatever is at the name (a file system
  // that reaches a file by its path), what it reaches now is kept only
  // where it is still the file written.
  const bool proven = fd >= 0 && ProvenTempFile(temp, fd);
  if (proven) {
    // A copy, not a link: the file made may be reachable by another user's
    // name now.
    result.kept_at = KeepFinishedFile(fd, PathsForUser(target), /*copy=*/true);
  }
  if (fd >= 0) close(fd);
  result.reason += !result.kept_at.empty() ? "; the finished file is kept at " + result.kept_at
                    : fd >= 0 && !proven
                        ? "; what was written is no longer at its name and cannot be kept"
                        : "; what was written cannot be kept in " + CacheFolder();
  if (!result.kept_at.empty()) {
    LOG(WARNING) << "The finished file for " << PathsForUser(target) << " is kept at "
                 << result.kept_at;
  }
  ForgetTempFile(temp);
  errno = result.error;
  return result;
}

// Renames the registered `temp`, ready and closed, over its output; where
// the file system refuses a rename onto an existing name but not to a new
// one, moves the earlier file aside first. Both files as they were on
// failure. Proved before the rename (the hidden name holds the file made)
// and after it (the output's name holds it): otherwise Replaced. Every
// name is reached through its held folder.
CommitResult RenameInto(const NewFile& temp, const std::function<void()>& on_placed) {
  const int folder = temp.folder();
  const int target_folder = temp.target_folder();
  const std::string& target = temp.target();
  if (!NameHoldsTempFile(folder, temp.name(), temp)) {
    // Its name gone (a sweep took it): as a rename would answer; another
    // file there: replaced.
    if (errno != ESTALE) return CommitFailed(errno);
    return Replaced(temp);
  }
  struct statx was;
  // Just proved to hold the file made; a swap between the proof and the
  // rename is found by the proof after it, which is what decides.
  const bool known = statx(folder, temp.name().c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC,
                           STATX_BASIC_STATS, &was) == 0;
  const bool renamed =
      renameat(folder, temp.name().c_str(), target_folder, temp.target_name().c_str()) == 0;
  const int error = errno;
  if (renamed || (known && RenameWasDone(temp, was, error))) {
    if (!NameHoldsTempFile(target_folder, temp.target_name(), temp)) return Replaced(temp);
    if (on_placed) on_placed();
    ForgetTempFile(temp);
    SyncFolder(target_folder, target);
    return CommitDone(CommitResult::How::kRenamed);
  }
  struct stat st;
  // Only whether anything is at the output's name, never followed.
  if (error == EXDEV || !(RenameRefused(error) || error == EEXIST) ||
      fstatat(target_folder, temp.target_name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return CommitFailed(error);
  }
  LOG(WARNING) << "Cannot rename " << PathsForUser(temp.path()) << " onto " << PathsForUser(target)
               << " (" << strerror(error) << "): the earlier file is moved aside first";
  if (RenameOverViaAsideAt(folder, temp.name(), target_folder, temp.target_name(), target,
                           on_placed, [&temp](int in, const std::string& name) {
                             return NameHoldsTempFile(in, name, temp);
                           })) {
    ForgetTempFile(temp);
    return CommitDone(CommitResult::How::kRenamedViaAside);
  }
  const int aside = errno;
  if (aside == ESTALE) return Replaced(temp);
  // No rename works here at all: the first answer tells the caller so.
  return CommitFailed(RenameRefused(aside) ? error : aside);
}

// Readies the registered `temp` to be renamed over its output: forced to
// the device, given what the earlier file there has, and closed, every act
// through the descriptor of its creation. No descriptor of this process may
// be open on a file it renames: an SMB share refuses the rename (EBUSY),
// and over an existing name removes the earlier file before it refuses (the
// registry's O_PATH descriptor opens nothing there). False with errno set.
bool ReadyForRename(const NewFile& temp) {
  const int fd = OpenSyncedTempFile(temp);
  if (fd < 0) return false;
  bool checked = false;
  const int earlier_fd = EarlierFileOf(temp, &checked);
  // A file not made for an output (no check at its start): the file at the
  // output's name now, the name itself never followed.
  const int looked = checked ? -1
                             : openat(temp.target_folder(), temp.target_name().c_str(),
                                      O_PATH | O_NOFOLLOW | O_CLOEXEC);
  const int from = checked ? earlier_fd : looked;
  struct stat earlier;
  // A file not proven the one written (another file at its name, reached
  // through a file system that reaches a file by its path) is given
  // nothing; the proof before the rename then finds it replaced.
  if (from >= 0 && fstat(from, &earlier) == 0 && S_ISREG(earlier.st_mode) &&
      ProvenTempFile(temp, fd)) {
    KeepWhatTheEarlierFileHas(fd, from, temp.target(), earlier);
    struct stat kept;
    // The owner it may have been given is the one the proofs after expect.
    const auto blocks = WrittenBlocksOf(temp);
    if (blocks && fstat(fd, &kept) == 0) blocks->OwnedBy(kept.st_uid);
  }
  if (looked >= 0) close(looked);
  close(fd);
  return true;
}

// The refusal of the last output this thread could not resolve for a link
// of another user's at its name (ResolveOutput's `refusal`), for the
// message of a caller that only has errno.
thread_local std::string last_link_refusal;

// A registered temporary file for the output `target` (`output` as the
// caller named it, for messages), whose folder is held at `target_folder`
// (taken) and whose earlier file is held at `earlier` (taken, -1 for none),
// with `writer_bits` added to the mode for a writer that opens the file by
// its name (the output's own bits then follow at the commit): an earlier
// output made read-only is still replaced. Nothing here looks the output's
// path up: the folder and the earlier file are what the job began with.
int CreateTempInHeldFolder(const std::string& output, const std::string& target, int target_folder,
                           int earlier, NewFile* temp, mode_t new_file_mode, mode_t writer_bits) {
  std::string dir, base;
  SplitFolder(target, &dir, &base);
  // The mode the output will have, from the start: the earlier file's (its
  // set-id bits only once it is complete), else the one asked for, else
  // what the umask or the folder's default ACL gives a new file.
  struct stat existing;
  const bool replacing = earlier >= 0 && fstat(earlier, &existing) == 0 && S_ISREG(existing.st_mode);
  if (!replacing && earlier >= 0) {
    close(earlier);
    earlier = -1;
  }
  const bool asked = replacing || new_file_mode != kUmaskFileMode;
  const mode_t mode = (replacing ? (existing.st_mode & 0777)
                       : asked   ? (new_file_mode & 0777)
                                 : kNewFileMode) |
                      writer_bits;
  const int fd = CreateWriterFile(target, target_folder, temp, mode);
  if (fd < 0) {
    const int error = errno;
    if (earlier >= 0) close(earlier);
    close(target_folder);
    errno = error;
    return -1;
  }
  HoldOutputOf(*temp, target, target_folder, base, earlier);
  // The umask may have taken bits the earlier file has, or the writer needs.
  struct stat st;
  if (fstat(fd, &st) != 0) return fd;
  const mode_t want = asked ? mode : (st.st_mode & 0777) | writer_bits;
  if ((st.st_mode & 0777) != want && fchmod(fd, want) != 0) {
    LOG(WARNING) << "The file written for " << NameForMessages(temp->path(), output)
                 << " cannot be given the permission bits " << std::oct << want << std::dec
                 << " (" << strerror(errno) << "); it has " << std::oct << (st.st_mode & 0777)
                 << std::dec;
  }
  return fd;
}

// CreateTempFileFor, with `writer_bits` as CreateTempInHeldFolder takes
// them. The output is resolved here, once: from then on it is its folder,
// held, and its name there.
int CreateTempWithMode(const std::string& output, std::string* target, NewFile* temp,
                       mode_t new_file_mode, mode_t writer_bits, bool resolve = true) {
  last_link_refusal.clear();
  if (!resolve) {
    *target = output;
  } else if (!ResolveOutput(output, target, &last_link_refusal)) {
    return -1;
  }
  std::string dir, base;
  SplitFolder(*target, &dir, &base);
  // Where the user's words enter: the output's folder, held from here on.
  const int target_folder = open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (target_folder < 0) return -1;
  // The file at the output's name now (a link there followed once, above):
  // what the commit keeps the owner, mode and attributes of, and what a copy
  // over the output may write, held from here on and never looked up by
  // its name again.
  const int earlier = openat(target_folder, base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  return CreateTempInHeldFolder(output, *target, target_folder, earlier, temp, new_file_mode,
                                writer_bits);
}

// How messages name user `uid`: their login name where the system knows
// one, and the number.
std::string UserNamed(uid_t uid) {
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  const std::string number = "uid " + std::to_string(uid);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_name[0] != '\0') {
    return std::string(found->pw_name) + ", " + number;
  }
  return number;
}

// `path` with its folder's canonical path where that resolves; its name
// itself is never followed again.
std::string WithCanonicalFolder(const std::string& path) {
  std::string dir, base;
  SplitFolder(path, &dir, &base);
  char* resolved = realpath(dir.empty() ? "." : dir.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string folder(resolved);
  free(resolved);
  return (folder == "/" ? std::string() : folder) + "/" + base;
}

}  // namespace

bool ResolveOutput(const std::string& output, std::string* target, std::string* refusal) {
  if (refusal != nullptr) refusal->clear();
  std::string path = output;
  bool followed = false;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    // The link itself, held while it is judged: its owner and its text are
    // read from one object, whatever is put at its name meanwhile.
    const int link = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (link < 0 || fstat(link, &st) != 0 || !S_ISLNK(st.st_mode)) {
      if (link >= 0) close(link);
      // An existing file at the end of a chain is named by its canonical
      // path.
      *target = followed && link >= 0 ? WithCanonicalFolder(path) : path;
      return true;
    }
    // Only what the user or root made is followed: another user who may
    // write a folder the output lies in could otherwise aim the export at
    // any file of the user's. The kernel's protected_symlinks applies the
    // same rule, but only in sticky folders.
    if (st.st_uid != geteuid() && st.st_uid != 0) {
      close(link);
      const std::string text = PathsForUser(path) + " is a symbolic link of another user's (" +
                               UserNamed(st.st_uid) +
                               "), which is not followed: only the user's own links and root's are";
      LOG(ERROR) << "Cannot write " << PathsForUser(output) << ": " << text;
      if (refusal != nullptr) *refusal = text;
      errno = EACCES;
      return false;
    }
    // The user's own link, followed once here when the job begins (what the
    // output's name means to the user); the file it leads to is then held
    // by a descriptor (CreateTempWithMode) and never looked up again.
    std::vector<char> text(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = readlinkat(link, "", text.data(), text.size());
    const int error = errno;
    close(link);
    if (n < 0) {
      errno = error;
      return false;
    }
    if (static_cast<size_t>(n) >= text.size()) {
      errno = ENAMETOOLONG;
      return false;
    }
    std::string next(text.data(), static_cast<size_t>(n));
    if (next.empty()) {
      errno = ENOENT;
      return false;
    }
    if (next[0] != '/') {
      std::string dir, base;
      SplitFolder(path, &dir, &base);
      next = dir + next;
    }
    path = next;
    followed = true;
  }
  errno = ELOOP;
  return false;
}

std::string LastLinkRefusal() { return last_link_refusal; }

bool RenameOverViaAside(const std::string& from, const std::string& to,
                        const std::function<void()>& on_placed) {
  std::string from_dir, from_base, to_dir, to_base;
  SplitFolder(from, &from_dir, &from_base);
  SplitFolder(to, &to_dir, &to_base);
  // Where the caller's words name the two folders: opened once, here.
  const int from_folder =
      open(from_dir.empty() ? "." : from_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (from_folder < 0) return false;
  const int to_folder =
      open(to_dir.empty() ? "." : to_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (to_folder < 0) {
    const int error = errno;
    close(from_folder);
    errno = error;
    return false;
  }
  const bool placed = RenameOverViaAsideAt(from_folder, from_base, to_folder, to_base, to, on_placed);
  const int error = errno;
  close(from_folder);
  close(to_folder);
  errno = error;
  return placed;
}

bool RenameOverViaAsideAt(int from_folder, const std::string& from, int to_folder,
                          const std::string& to_name, const std::string& to,
                          const std::function<void()>& on_placed,
                          const std::function<bool(int, const std::string&)>& holds) {
  // Whether `name` in `folder` holds the file to be placed (or nothing is
  // asked); false with errno ESTALE otherwise.
  const auto proved = [&holds](int folder, const std::string& name) {
    if (!holds || holds(folder, name)) return true;
    errno = ESTALE;
    return false;
  };
  struct stat earlier;
  // Only whether anything is at the name, never followed; the file to be
  // placed is proved before and after its rename (`holds`).
  if (fstatat(to_folder, to_name.c_str(), &earlier, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return false;
    if (!proved(from_folder, from)) return false;
    if (renameat(from_folder, from.c_str(), to_folder, to_name.c_str()) != 0) return false;
    if (!proved(to_folder, to_name)) return false;
    if (on_placed) on_placed();
    return true;
  }
  std::string dir, base;
  SplitFolder(to, &dir, &base);
  // The new file as the name will hold it: after a cut, what tells the new
  // file there from one another writer put at the free name.
  FileRecord::Earlier placed;
  struct statx next;
  // What the record says the name will hold, never followed: a file another
  // put there instead fails the proof after the rename.
  if (statx(from_folder, from.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS,
            &next) == 0 &&
      S_ISREG(next.stx_mode)) {
    placed.device = makedev(next.stx_dev_major, next.stx_dev_minor);
    placed.inode = static_cast<ino_t>(next.stx_ino);
    placed.size = static_cast<int64_t>(next.stx_size);
    placed.mtime = int64_t{next.stx_mtime.tv_sec} * 1000000000 + next.stx_mtime.tv_nsec;
  }
  std::string aside;
  std::string aside_name;
  std::string record;
  for (int attempt = 0;; ++attempt) {
    const std::string aside_base = AsideName(to_folder, to_name, attempt);
    aside = dir + aside_base;
    aside_name = aside_base;
    record.clear();
    // Recorded before it moves: a crash after the move leaves it to the
    // sweep. Without a record it is moved all the same (it is never removed
    // but by this call), with a warning.
    FileRecord made;
    if (RecordOfThisProcess(FileRecord::kAside, to, &made, to)) {
      std::get<FileRecord::Aside>(made.part).placed = placed;
      // The earlier file as it is now, under the name it moves to.
      const std::string folder = FolderOf(std::get<FileRecord::Aside>(made.part).original);
      made.file.path = (folder == "/" ? std::string() : folder) + "/" + aside_base;
      record = WriteFileRecord(made);
    }
    if (record.empty()) {
      LOG(WARNING) << "Cannot record " << PathsForUser(aside) << " in the cache folder (" << strerror(errno)
                   << "): a crash before " << PathsForUser(to) << " is replaced leaves the earlier file there";
    }
    if (RenameNoReplaceAt(to_folder, to_name, to_folder, aside_base)) break;
    const int error = errno;
    DropFileRecord(record);
    errno = error;
    if (error != EEXIST || attempt == 7) return false;
  }
  const bool ours = proved(from_folder, from);
  if (!ours || renameat(from_folder, from.c_str(), to_folder, to_name.c_str()) != 0) {
    const int error = ours ? errno : ESTALE;
    if (RenameNoReplaceAt(to_folder, aside_name, to_folder, to_name)) {
      DropFileRecord(record);
    } else {
      // The record stays: the sweep puts the file back once this process
      // has ended.
      LOG(ERROR) << "Cannot put " << PathsForUser(to) << " back from " << PathsForUser(aside) << ": " << strerror(errno);
    }
    errno = error;
    return false;
  }
  if (!proved(to_folder, to_name)) {
    // Another program's file holds the name: the earlier file stays aside,
    // recorded, for the sweep to put back where the name is free.
    LOG(ERROR) << "The earlier " << PathsForUser(to) << " is left at " << PathsForUser(aside)
               << ": another program put a file at its name";
    errno = ESTALE;
    return false;
  }
  if (on_placed) on_placed();
  // The new file holds the name: the earlier one is never put back, only
  // removed, once the rename is on the disk. Its record says so before it
  // goes, so that a crash now leaves it to be removed, not put back at a
  // name the user may have freed meanwhile.
  SyncFolder(to_folder, to);
  FileRecord leftover;
  if (!record.empty() && RecordOfThisProcess(FileRecord::kTemporary, aside, &leftover)) {
    const std::string rewritten = WriteFileRecord(leftover);
    if (!rewritten.empty()) {
      DropFileRecord(record);
      record = rewritten;
    }
  }
  if (!RemoveFileAt(to_folder, aside_name) && errno != ENOENT) {
    LOG(WARNING) << "Cannot remove the earlier " << PathsForUser(to) << ", moved aside to " << PathsForUser(aside) << ": "
                 << strerror(errno);
  }
  DropFileRecord(record);
  return true;
}

int CreateTempFileFor(const std::string& output, std::string* target, NewFile* temp,
                      mode_t new_file_mode) {
  return CreateTempWithMode(output, target, temp, new_file_mode, 0);
}

bool CreatePartialFileFor(const std::string& output, std::string* target, NewFile* partial) {
  const int fd = CreateTempWithMode(output, target, partial, kUmaskFileMode, S_IRUSR | S_IWUSR);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool CreatePartialFileAt(const std::string& target, NewFile* partial) {
  std::string same;
  const int fd = CreateTempWithMode(target, &same, partial, kUmaskFileMode, S_IRUSR | S_IWUSR,
                                    /*resolve=*/false);
  if (fd < 0) return false;
  close(fd);
  return true;
}

int CreateTempFileLike(const NewFile& made, NewFile* temp) {
  if (!made.for_output()) {
    errno = ENOENT;
    return -1;
  }
  // The folder and the earlier file the job began with, never the output's
  // path: whatever stands at its name or its folder's name now is not
  // looked at, let alone followed.
  const int folder = fcntl(made.target_folder(), F_DUPFD_CLOEXEC, 0);
  if (folder < 0) return -1;
  bool checked = false;
  const int held = EarlierFileOf(made, &checked);
  const int earlier = held >= 0 ? fcntl(held, F_DUPFD_CLOEXEC, 0) : -1;
  return CreateTempInHeldFolder(made.target(), made.target(), folder, earlier, temp,
                                kUmaskFileMode, 0);
}

namespace {

// Settles first what ended processes left pending at `target` (a copy to
// finish, an earlier file aside), so that no sweep writes the name after
// this placement. A failure with EBUSY where another writer still holds it
// after the wait, ECANCELED where the job was cancelled while it waited:
// nothing placed, nothing changed.
CommitResult SettlePendingAt(const std::string& target) {
  if (SettleRecordsNaming(target, OtherWriterWaitLeft()) == NameSettled::kClear) {
    return CommitDone(CommitResult::How::kRenamed);
  }
  if (WaitCancelled()) {
    LOG(WARNING) << "Cancelled while it waited for another writer of " << PathsForUser(target)
                 << ": nothing was placed there";
    return CommitFailed(ECANCELED);
  }
  CommitResult result = CommitFailed(EBUSY);
  result.reason = "another writer is still placing a file there";
  LOG(ERROR) << "Cannot place the new file at " << PathsForUser(target) << ": " << result.reason;
  errno = EBUSY;
  return result;
}

}  // namespace

namespace {

// A file with no output to be placed at: ENOENT, nothing done.
CommitResult NoOutput() {
  LOG(ERROR) << "A file to be placed has no output";
  return CommitFailed(ENOENT);
}

}  // namespace

CommitResult RenameTempFileOver(const NewFile& temp, const std::function<void()>& on_placed) {
  if (!temp.for_output()) return NoOutput();
  if (CommitResult pending = SettlePendingAt(temp.target()); !pending) return pending;
  if (!ReadyForRename(temp)) return CommitFailed(errno);
  return RenameInto(temp, on_placed);
}

CommitResult CopyTempFileOver(const NewFile& temp, const std::function<void()>& on_placed) {
  if (!temp.for_output()) return NoOutput();
  if (CommitResult pending = SettlePendingAt(temp.target()); !pending) return pending;
  return CopyInto(temp, on_placed);
}

CommitResult CommitTempFile(const NewFile& temp, const std::function<void()>& on_placed) {
  if (!temp.for_output()) return NoOutput();
  const std::string& target = temp.target();
  if (CommitResult pending = SettlePendingAt(target); !pending) return pending;
  // Written in the cache folder: no rename reaches the output's folder.
  if (!temp.beside_target()) return CopyInto(temp, on_placed);
  if (!ReadyForRename(temp)) return CommitFailed(errno);
  CommitResult result = RenameInto(temp, on_placed);
  if (!result && RenameRefused(result.error)) {
    LOG(WARNING) << "Cannot rename " << PathsForUser(temp.path()) << " to " << PathsForUser(target)
                 << ": " << result.reason;
    result = CopyInto(temp, on_placed);
  }
  errno = result.error;
  return result;
}

bool PlaceTempFileIfFree(const NewFile& temp) {
  if (!temp.for_output()) {
    errno = ENOENT;
    return false;
  }
  const std::string& target = temp.target();
  if (!SettlePendingAt(target)) return false;
  const int fd = OpenSyncedTempFile(temp);
  if (fd < 0) return false;
  struct stat st;
  const bool examined = fstat(fd, &st) == 0;
  const int examine_error = errno;
  // Closed before it moves (see ReadyForRename).
  close(fd);
  if (!examined) {
    errno = examine_error;
    return false;
  }
  // Proved before and after, as a commit is: another program's file is
  // never placed, nor taken for this job's once there.
  if (!NameHoldsTempFile(temp.folder(), temp.name(), temp)) {
    const int error = errno;
    if (error == ESTALE) {
      LOG(ERROR) << "Another program replaced the file being written for " << PathsForUser(target)
                 << ": it is not placed there";
      ForgetTempFile(temp);
    }
    errno = error;
    return false;
  }
  if (RenameNoReplaceAt(temp.folder(), temp.name(), temp.target_folder(), temp.target_name())) {
    if (!NameHoldsTempFile(temp.target_folder(), temp.target_name(), temp)) {
      LOG(ERROR) << "Another program replaced the file being written for " << PathsForUser(target)
                 << " as it took the name: what is there is left as it is";
      ForgetTempFile(temp);
      errno = ESTALE;
      return false;
    }
    ForgetTempFile(temp);
    SyncFolder(temp.target_folder(), target);
    return true;
  }
  const int error = errno;
  if (error == EEXIST || !RenameRefused(error)) {
    errno = error;
    return false;
  }
  // No rename at all here (across devices, some FUSE mounts): a copy to a
  // file this process creates, which fails where the name is taken.
  if (!CopyToNewFile(temp, st.st_mode & 0777)) return false;
  // Whole at `target` now: no longer an only copy, even one marked so.
  RemoveFinishedTempFile(temp);
  SyncFolder(temp.target_folder(), target);
  return true;
}

std::string NameForMessages(const std::string& temp, const std::string& output) {
  std::string temp_dir, temp_base, target_dir, target_base;
  SplitFolder(temp, &temp_dir, &temp_base);
  std::string target;
  if (!ResolveOutput(output, &target)) target = output;
  SplitFolder(target, &target_dir, &target_base);
  if (temp_dir == target_dir) return output;
  return output + " (written first in " + FolderOf(temp) + ")";
}

std::string MessageForUser(const std::string& message, const std::string& temp,
                           const std::string& output) {
  std::string text = PathsForUser(message);
  if (temp.empty()) return text;
  const std::string seen = PathsForUser(temp);
  const std::string name = PathsForUser(NameForMessages(temp, output));
  for (size_t at = text.find(seen); at != std::string::npos;
       at = text.find(seen, at + name.size())) {
    text.replace(at, seen.size(), name);
  }
  // A full disk is named: it may be the cache folder's, not the output's. A
  // message that names the output already says whose disk it is.
  if (text.find(name) != std::string::npos ||
      text.find(PathsForUser(output)) != std::string::npos) {
    return text;
  }
  for (const int full : {ENOSPC, EDQUOT}) {
    const std::string reason = std::strerror(full);
    const size_t at = text.find(reason);
    if (at == std::string::npos) continue;
    text.insert(at, name + ": ");
    break;
  }
  return text;
}

std::string NonRegularFileKind(const std::string& path) {
  struct stat st;
  // A look at the path as the user gave it (their own link followed), only
  // to name its kind; nothing is opened or written through it.
  if (stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::string();
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "a special file";
}

bool IsSameFile(const std::string& a, const std::string& b) {
  const FileIdentity identity = IdentityOf(a, b);
  return identity == FileIdentity::kOneName || identity == FileIdentity::kOneFile;
}

ReplaceResult ReplaceFileContents(const std::string& output, const std::string& contents,
                                  mode_t new_file_mode, const std::function<void()>& on_placed) {
  ReplaceResult result;
  std::string target;
  NewFile temp;
  const int fd = CreateTempFileFor(output, &target, &temp, new_file_mode);
  result.created = fd >= 0;
  if (fd < 0) {
    result.error = errno;
    result.place = output;
    result.reason = last_link_refusal.empty() ? std::strerror(result.error) : last_link_refusal;
    return result;
  }
  // Until the commit, every failure is the temporary file's: named as the
  // user knows it, with the folder it is written in where that is not the
  // output's.
  result.place = NameForMessages(temp.path(), output);
  if (const auto blocks = WrittenBlocksOf(temp)) blocks->Wrote(0, contents.data(), contents.size());
  bool written = WriteAll(fd, contents.data(), contents.size()) && fsync(fd) == 0;
  if (!written) result.error = errno;
  if (close(fd) != 0 && written) {
    written = false;
    result.error = errno;
  }
  if (!written) {
    result.reason = std::strerror(result.error);
    DiscardTempFile(temp);
    return result;
  }
  const CommitResult committed = CommitTempFile(temp, on_placed);
  if (!committed) {
    DiscardTempFile(temp);
    result.error = committed.error;
    result.place = output;
    result.reason = committed.reason;
    return result;
  }
  result.ok = true;
  return result;
}

}  // namespace dioptra
