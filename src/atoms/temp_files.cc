#include "atoms/temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "absl/base/const_init.h"
#include "absl/synchronization/mutex.h"
#include "atoms/byte_stream.h"
#include "glog/logging.h"

namespace dioptra {
namespace {

constexpr char kPartialMark[] = ".partial-";
// mkstemps's random part.
constexpr size_t kRandomLength = 6;
// Symbolic links followed before a chain counts as a loop (the kernel's own
// limit).
constexpr int kMaxLinks = 40;

// Never destroyed: the exit handler may run after static destructors of
// other objects, and worker threads may still be registering files.
ABSL_CONST_INIT absl::Mutex temp_mutex(absl::kConstInit);
// Each registered file, with a descriptor of an open file description of
// its own: the one that holds the file's lock, kept until the file is
// forgotten.
std::map<std::string, int>* live_files ABSL_GUARDED_BY(temp_mutex) = nullptr;
bool exiting ABSL_GUARDED_BY(temp_mutex) = false;

void RemoveAtExit() {
  {
    absl::MutexLock lock(&temp_mutex);
    exiting = true;
  }
  RemoveRegisteredTempFiles();
}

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

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Takes the lock that marks a new file as a live job's, and checks that the
// file is still there: a cleaner of another job may have opened it between
// its creation and the lock, taken the lock first and removed it. A file
// system without these locks leaves the file unlocked, which no cleaner
// removes (its own lock fails there too).
bool LockNewFile(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return errno != EWOULDBLOCK && errno != EINTR;
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// A name this file gives its temporary files:
// "." + a part of the output's name + ".partial-" + six letters or digits,
// then nothing or "." and the extension.
bool IsTempFileName(const std::string& name) {
  if (name.size() < 2 || name[0] != '.') return false;
  const size_t mark = name.rfind(kPartialMark);
  if (mark == std::string::npos || mark < 2) return false;
  const size_t random = mark + sizeof(kPartialMark) - 1;
  if (name.size() < random + kRandomLength) return false;
  for (size_t i = random; i < random + kRandomLength; ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return name.size() == random + kRandomLength || name[random + kRandomLength] == '.';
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
  std::string dir, base;
  SplitFolder(path, &dir, &base);
  const int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
  std::unique_ptr<FileByteStream> reader = FileByteStream::FromDescriptor(in);
  std::unique_ptr<FileByteStream> writer = FileByteStream::FromDescriptor(out);
  errno = 0;
  if (!writer->Truncate(0) ||
      !writer->CopyRangeFrom(reader.get(), 0, 0, static_cast<uint64_t>(source.st_size)) ||
      !writer->SyncAndClose()) {
    const int error = errno != 0 ? errno : EIO;
    LOG(ERROR) << "Cannot copy the finished file over " << target << ": " << writer->error();
    writer->Close();
    if (!exists) unlink(target.c_str());
    errno = error;
    return false;
  }
  return true;
}

}  // namespace

void SplitFolder(const std::string& path, std::string* dir, std::string* base) {
  const size_t slash = path.find_last_of('/');
  *dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  *base = slash == std::string::npos ? path : path.substr(slash + 1);
}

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

int CreateRegisteredTempFile(std::string* path_template, int suffix_length) {
  static std::once_flag once;
  std::call_once(once, [] { atexit(RemoveAtExit); });
  absl::MutexLock lock(&temp_mutex);
  if (exiting) {
    errno = ECANCELED;
    return -1;
  }
  const std::string pattern = *path_template;
  // A name lost to another job's cleaner is given up for a new one.
  for (int attempt = 0; attempt < 8; ++attempt) {
    *path_template = pattern;
    const int fd = mkostemps(&(*path_template)[0], suffix_length, O_CLOEXEC);
    if (fd < 0) return -1;
    if (!LockNewFile(fd)) {
      close(fd);
      continue;
    }
    // The lock lives with this open file description: the caller's
    // descriptor may be closed long before the file is committed.
    const int holder = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (holder < 0) {
      const int error = errno;
      unlink(path_template->c_str());
      close(fd);
      errno = error;
      return -1;
    }
    if (live_files == nullptr) live_files = new std::map<std::string, int>();
    live_files->emplace(*path_template, holder);
    return fd;
  }
  errno = EEXIST;
  return -1;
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

int CreateTempFileBeside(const std::string& output, std::string* target, std::string* temp) {
  const int fd = CreateWriterFile(output, target, temp);
  if (fd < 0) return -1;
  struct stat existing;
  fchmod(fd, stat(target->c_str(), &existing) == 0 ? (existing.st_mode & 07777)
                                                   : DefaultFileMode());
  return fd;
}

bool CreatePartialFileBeside(const std::string& output, std::string* target,
                             std::string* partial) {
  const int fd = CreateWriterFile(output, target, partial);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool CommitTempFile(const std::string& temp, const std::string& target, mode_t new_file_mode) {
  int fd = -1;
  {
    absl::MutexLock lock(&temp_mutex);
    if (live_files != nullptr) {
      auto it = live_files->find(temp);
      if (it != live_files->end()) fd = fcntl(it->second, F_DUPFD_CLOEXEC, 0);
    }
  }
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

void DiscardTempFile(const std::string& path) {
  unlink(path.c_str());
  ForgetTempFile(path);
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
  const int fd = CreateTempFileBeside(output, &target, &temp);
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

void ForgetTempFile(const std::string& path) {
  absl::MutexLock lock(&temp_mutex);
  if (live_files == nullptr) return;
  auto it = live_files->find(path);
  if (it == live_files->end()) return;
  close(it->second);
  live_files->erase(it);
}

int RemoveRegisteredTempFiles() {
  absl::MutexLock lock(&temp_mutex);
  int removed = 0;
  if (live_files == nullptr) return 0;
  for (const auto& [path, holder] : *live_files) {
    if (unlink(path.c_str()) == 0) ++removed;
    close(holder);
  }
  live_files->clear();
  return removed;
}

int RemoveEndedJobsFiles(const std::string& dir) {
  DIR* folder = opendir(dir.empty() ? "." : dir.c_str());
  if (folder == nullptr) return 0;
  const std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  const int dir_fd = dirfd(folder);
  int removed = 0;
  while (const struct dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (!IsTempFileName(name)) continue;
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    const int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                                                    O_NOCTTY);
    if (fd < 0) continue;
    struct stat st;
    struct stat now;
    // Locked by nobody: the process that made it has ended. Still the same
    // file at that name once locked: removing it is removing this one.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
        unlinkat(dir_fd, name.c_str(), 0) == 0) {
      LOG(INFO) << "Removed " << prefix << name << ", left behind by a job that ended before "
                << "it could remove it";
      ++removed;
    }
    close(fd);
  }
  closedir(folder);
  return removed;
}

}  // namespace dioptra
