#include "util/files/output_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "glog/logging.h"
#include "util/files/file_io.h"
#include "util/files/temp_files.h"

namespace dioptra {
namespace {

constexpr char kPartialMark[] = ".partial-";
// mkstemps's random part.
constexpr size_t kRandomLength = 6;
// Symbolic links followed before a chain counts as a loop (the kernel's own
// limit).
constexpr int kMaxLinks = 40;

// The permission bits a newly created file gets under the process umask.
mode_t DefaultFileMode() {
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

// `text` cut to at most `size` bytes, never inside a UTF-8 sequence.
std::string CutName(const std::string& text, size_t size) {
  if (text.size() <= size) return text;
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  return text.substr(0, size);
}

// The user's cache folder for this application, made when missing:
// $XDG_CACHE_HOME, else ~/.cache, with a folder of its own; the system's
// temporary folder when none can be made. With its slash.
std::string CacheFolder() {
  std::string cache;
  const char* xdg = getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    cache = xdg;
  } else {
    std::string home;
    const char* env = getenv("HOME");
    if (env != nullptr && env[0] == '/') {
      home = env;
    } else {
      std::vector<char> buffer(16384);
      struct passwd entry;
      struct passwd* found = nullptr;
      if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
          found != nullptr && found->pw_dir != nullptr) {
        home = found->pw_dir;
      }
    }
    if (!home.empty()) cache = home + "/.cache";
  }
  if (!cache.empty()) {
    mkdir(cache.c_str(), 0700);
    const std::string ours = cache + "/DIOPTRA Lathe";
    struct stat st;
    if ((mkdir(ours.c_str(), 0700) == 0 || errno == EEXIST) && stat(ours.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode) && access(ours.c_str(), W_OK | X_OK) == 0) {
      return ours + "/";
    }
  }
  const char* tmp = getenv("TMPDIR");
  return std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/";
}

// True when `path` is a regular file this process may write. Opening it for
// writing changes nothing; a FIFO cannot hold the open.
bool IsWritableFile(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  return regular;
}

// A registered temporary file for an output named `base`, in `dir` (with its
// slash, or ""), once that folder's files of ended jobs are gone. Its name
// fits the folder's name limit: the part taken from `base` is shortened, the
// extension kept (muxers pick their format by it).
size_t NameMax(const std::string& dir) {
  const long limit = pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : 255;
}

int CreateTempIn(const std::string& dir, const std::string& base, std::string* temp) {
  RemoveEndedJobsFiles(dir);
  const size_t name_max = NameMax(dir);
  const size_t dot = base.find_last_of('.');
  std::string extension = dot == std::string::npos ? std::string() : base.substr(dot);
  const size_t fixed = 1 + (sizeof(kPartialMark) - 1) + kRandomLength;
  // An extension too long to keep beside a readable part of the name.
  if (fixed + extension.size() + 8 > name_max) extension.clear();
  const size_t room = name_max > fixed + extension.size() ? name_max - fixed - extension.size() : 1;
  *temp = dir + "." + CutName(base, room) + kPartialMark + std::string(kRandomLength, 'X') +
          extension;
  return CreateRegisteredTempFile(temp, static_cast<int>(extension.size()));
}

// The temporary file for `output`: beside it, or in the cache folder when
// its folder refuses new files but the output may be written.
int CreateWriterFile(const std::string& output, std::string* target, std::string* temp) {
  if (!ResolveOutput(output, target)) return -1;
  std::string dir, base;
  SplitFolder(*target, &dir, &base);
  // Found now, not by the rename at the end of all the work.
  if (base.size() > NameMax(dir)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = CreateTempIn(dir, base, temp);
  if (fd >= 0 || (errno != EACCES && errno != EPERM)) return fd;
  const int refused = errno;
  if (!IsWritableFile(*target)) {
    errno = refused;
    return -1;
  }
  const std::string cache = CacheFolder();
  fd = CreateTempIn(cache, base, temp);
  if (fd < 0) {
    errno = refused;
    return -1;
  }
  LOG(WARNING) << "No file can be made in " << (dir.empty() ? "." : dir) << " (" << strerror(refused)
               << ") but " << *target << " may be written: it is written in " << cache
               << " first, then copied over " << *target
               << "; the earlier file there is not protected while that copy runs";
  return fd;
}

// The rename answers of file systems that cannot rename the file there,
// where copying it over the output may still work.
bool RenameRefused(int error) {
  return error == EXDEV || error == EPERM || error == EACCES || error == ENOTSUP ||
         error == EOPNOTSUPP || error == EINVAL || error == ENOSYS || error == EBUSY;
}

// Forces the folder that holds `path` to the device, so that a rename into
// it survives a crash. Some file systems cannot sync a folder (EINVAL): they
// lose nothing by it.
void SyncFolder(const std::string& path) {
  const int fd = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
    LOG(WARNING) << "Cannot sync the folder of " << path << ": " << strerror(errno);
  }
  close(fd);
}

// The owner and group of the file it replaces, where this process may give
// them (root; a group it belongs to); otherwise the file stays this user's.
void KeepOwner(int fd, const struct stat& replaced) {
  struct stat mine;
  if (fstat(fd, &mine) != 0) return;
  if (mine.st_uid == replaced.st_uid && mine.st_gid == replaced.st_gid) return;
  if (fchown(fd, replaced.st_uid, replaced.st_gid) != 0 && mine.st_gid != replaced.st_gid) {
    if (fchown(fd, static_cast<uid_t>(-1), replaced.st_gid) != 0) {
      // Not permitted: the mode is kept all the same.
    }
  }
}

// Writes the whole file open at `from` to `out` from its start, through
// memory: the copy runs where the kernel would refuse its own (across
// devices, onto network and FUSE mounts). Synced. False with errno set.
bool CopyContents(int from, int out) {
  struct stat source;
  if (fstat(from, &source) != 0) return false;
  std::string buffer(4 << 20, '\0');
  for (uint64_t done = 0, size = static_cast<uint64_t>(source.st_size); done < size;) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - done));
    if (!PreadAll(from, done, &buffer[0], chunk) || !PwriteAll(out, done, buffer.data(), chunk)) {
      return false;
    }
    done += chunk;
  }
  return fsync(out) == 0;
}

// The registered temporary file `temp` opened for reading: its registered
// descriptor while that is still the file at the name (a writer that opens
// it by its name, another process, may have put a rewritten copy there).
int OpenTempFile(const std::string& temp) {
  int fd = DuplicateRegisteredDescriptor(temp);
  struct stat held;
  struct stat named;
  if (fd >= 0 && (fstat(fd, &held) != 0 || stat(temp.c_str(), &named) != 0 ||
                  held.st_dev != named.st_dev || held.st_ino != named.st_ino)) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) fd = open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  return fd;
}

// Copies the whole file open at `from` over `target` (created with `mode`
// when missing, and removed again when the copy fails) through a
// descriptor of the target itself: the target keeps its inode, owner and
// links. False with errno set.
bool CopyOver(int from, const std::string& target, mode_t mode, bool exists) {
  LOG(WARNING) << "Copying the finished file over " << target
               << "; the earlier file there is not protected while the copy runs";
  const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
  if (out < 0) return false;
  struct stat st;
  struct stat source;
  if (fstat(out, &st) != 0 || fstat(from, &source) != 0) {
    const int error = errno;
    close(out);
    errno = error;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    close(out);
    errno = EINVAL;
    return false;
  }
  const int in = fcntl(from, F_DUPFD_CLOEXEC, 0);
  if (in < 0) {
    const int error = errno;
    close(out);
    errno = error;
    return false;
  }
  // Through memory: the copy runs where the kernel would refuse its own
  // (across devices, onto network and FUSE mounts).
  std::string buffer(4 << 20, '\0');
  bool ok = ftruncate(out, 0) == 0;
  for (uint64_t done = 0, size = static_cast<uint64_t>(source.st_size); ok && done < size;) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - done));
    ok = PreadAll(in, done, &buffer[0], chunk) && PwriteAll(out, done, buffer.data(), chunk);
    done += chunk;
  }
  ok = ok && fsync(out) == 0;
  const int error = ok ? 0 : errno;
  close(in);
  if (close(out) != 0 && ok) {
    ok = false;
  }
  if (!ok) {
    const int cause = error != 0 ? error : (errno != 0 ? errno : EIO);
    LOG(ERROR) << "Cannot copy the finished file over " << target << ": " << strerror(cause);
    if (!exists) unlink(target.c_str());
    errno = cause;
    return false;
  }
  return true;
}

}  // namespace

bool ResolveOutput(const std::string& output, std::string* target) {
  std::string path = output;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *target = path;
      return true;
    }
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved != nullptr) {
      *target = resolved;
      free(resolved);
      return true;
    }
    if (errno != ENOENT) return false;
    // A link to a file not there yet: one step along the chain.
    std::vector<char> link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = readlink(path.c_str(), link.data(), link.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) >= link.size()) {
      errno = ENAMETOOLONG;
      return false;
    }
    std::string next(link.data(), static_cast<size_t>(n));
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
  }
  errno = ELOOP;
  return false;
}

namespace {

// The canonical form of a path that may not exist: its folder resolved, its
// last part kept; the path itself when even the folder does not resolve.
std::string ResolveAsFarAsPossible(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    std::string dir, base;
    SplitFolder(path, &dir, &base);
    resolved = realpath(dir.empty() ? "." : dir.c_str(), nullptr);
    if (resolved == nullptr) return path;
    std::string joined(resolved);
    free(resolved);
    return joined == "/" ? "/" + base : joined + "/" + base;
  }
  std::string joined(resolved);
  free(resolved);
  return joined;
}

}  // namespace

int CreateTempFileFor(const std::string& output, std::string* target, std::string* temp) {
  const int fd = CreateWriterFile(output, target, temp);
  if (fd < 0) return -1;
  struct stat existing;
  fchmod(fd, stat(target->c_str(), &existing) == 0 ? (existing.st_mode & 07777)
                                                   : DefaultFileMode());
  return fd;
}

bool CreatePartialFileFor(const std::string& output, std::string* target,
                             std::string* partial) {
  const int fd = CreateWriterFile(output, target, partial);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool CommitTempFile(const std::string& temp, const std::string& target, mode_t new_file_mode) {
  int fd = DuplicateRegisteredDescriptor(temp);
  // The registered descriptor serves only while it is the file at that
  // name: a writer that opens the file by its name (another process) may
  // have put a rewritten copy there.
  struct stat held;
  struct stat named;
  if (fd >= 0 && (fstat(fd, &held) != 0 || stat(temp.c_str(), &named) != 0 ||
                  held.st_dev != named.st_dev || held.st_ino != named.st_ino)) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) fd = open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto fail = [fd]() {
    const int error = errno;
    close(fd);
    errno = error;
    return false;
  };
  // Before the name: a crash of the machine must not leave the output's
  // name on a file whose data never reached the disk.
  if (fsync(fd) != 0) return fail();
  struct stat existing;
  const bool replaces = stat(target.c_str(), &existing) == 0;
  // Owner first: a change of owner clears the set-id bits the mode gives.
  if (replaces) KeepOwner(fd, existing);
  const mode_t mode = replaces                        ? (existing.st_mode & 07777)
                     : new_file_mode == kUmaskFileMode ? DefaultFileMode()
                                                       : new_file_mode;
  fchmod(fd, mode);
  if (rename(temp.c_str(), target.c_str()) == 0) {
    close(fd);
    ForgetTempFile(temp);
    SyncFolder(target);
    return true;
  }
  if (!RenameRefused(errno)) return fail();
  LOG(WARNING) << "Cannot rename " << temp << " to " << target << ": " << strerror(errno);
  if (!CopyOver(fd, target, mode, replaces)) return fail();
  close(fd);
  DiscardTempFile(temp);
  if (!replaces) SyncFolder(target);
  return true;
}

namespace {

// Whether a rename's answer says the file system has no such rename (an
// unknown flag, an old kernel) rather than that this one failed.
bool FlagRefused(int error) {
  return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

// Whether a link's answer says the file system has no hard links here (FAT,
// some shares, or the file in another folder's device).
bool LinkRefused(int error) {
  return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS ||
         error == EXDEV || error == EMLINK;
}

// Copies the file open at `from` to `target`, created here and now: where
// anything already is, EEXIST and nothing written. A copy that fails is
// removed, being only this copy.
bool CopyToNewFile(int from, const std::string& target, mode_t mode) {
  const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
  if (out < 0) return false;
  bool ok = CopyContents(from, out);
  const int error = errno;
  if (close(out) != 0 && ok) ok = false;
  if (!ok) {
    const int cause = error != 0 ? error : errno;
    unlink(target.c_str());
    errno = cause;
  }
  return ok;
}

}  // namespace

bool PlaceTempFileIfFree(const std::string& temp, const std::string& target) {
  const int fd = OpenTempFile(temp);
  if (fd < 0) return false;
  auto fail = [fd](int error) {
    close(fd);
    errno = error;
    return false;
  };
  if (fsync(fd) != 0) return fail(errno);
  const mode_t mode = DefaultFileMode();
  fchmod(fd, mode);
  auto placed = [&](bool renamed) {
    close(fd);
    if (renamed) {
      ForgetTempFile(temp);
    } else {
      DiscardTempFile(temp);
    }
    SyncFolder(target);
    return true;
  };
  if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return placed(true);
  }
  int error = errno;
  if (error == EEXIST) return fail(EEXIST);
  if (FlagRefused(error)) {
    // A new link fails where the name is taken, as the flag would.
    if (link(temp.c_str(), target.c_str()) == 0) return placed(false);
    error = errno;
    if (error == EEXIST) return fail(EEXIST);
    if (!LinkRefused(error)) return fail(error);
    // Neither: the name is looked at just before the rename, which leaves
    // only the moment between the two to another writer.
    struct stat st;
    if (lstat(target.c_str(), &st) == 0) return fail(EEXIST);
    if (rename(temp.c_str(), target.c_str()) == 0) return placed(true);
    error = errno;
  }
  if (!RenameRefused(error)) return fail(error);
  // No rename at all here (across devices, some FUSE mounts): a copy to a
  // file this process creates, which fails where the name is taken.
  if (!CopyToNewFile(fd, target, mode)) return fail(errno);
  return placed(false);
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

std::string WithTempFileNamedForUser(const std::string& message, const std::string& temp,
                                     const std::string& output) {
  if (temp.empty()) return message;
  const std::string name = NameForMessages(temp, output);
  std::string text = message;
  for (size_t at = text.find(temp); at != std::string::npos;
       at = text.find(temp, at + name.size())) {
    text.replace(at, temp.size(), name);
  }
  return text;
}

std::string NonRegularFileKind(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::string();
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "a special file";
}

bool IsSameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa;
  struct stat sb;
  if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  return ResolveAsFarAsPossible(a) == ResolveAsFarAsPossible(b);
}

bool ReplaceFileContents(const std::string& output, const std::string& contents,
                         std::string* error, bool* created, int* cause, mode_t new_file_mode) {
  std::string target;
  std::string temp;
  const int fd = CreateTempFileFor(output, &target, &temp);
  if (created != nullptr) *created = fd >= 0;
  if (fd < 0) {
    if (cause != nullptr) *cause = errno;
    *error = "cannot create a file for " + output + ": " + std::strerror(errno);
    return false;
  }
  // Contents meant to be private are private while they are written too.
  if (new_file_mode != kUmaskFileMode) fchmod(fd, new_file_mode);
  std::string failure;
  int failed_with = 0;
  if (!WriteAll(fd, contents.data(), contents.size()) || fsync(fd) != 0) {
    failed_with = errno;
    failure = std::string("cannot write the new ") + output + ": " + std::strerror(errno);
  }
  if (close(fd) != 0 && failure.empty()) {
    failed_with = errno;
    failure = std::string("cannot write the new ") + output + ": " + std::strerror(errno);
  }
  if (failure.empty() && !CommitTempFile(temp, target, new_file_mode)) {
    failed_with = errno;
    failure = "cannot put the new file at " + output + ": " + std::strerror(errno);
  }
  if (!failure.empty()) {
    DiscardTempFile(temp);
    *error = failure;
    if (cause != nullptr) *cause = failed_with;
  }
  return failure.empty();
}


}  // namespace dioptra
