#include "util/files/file_io.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "glog/logging.h"

namespace dioptra {

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool PwriteAll(int fd, uint64_t offset, const char* data, size_t size, bool* wrote) {
  while (size > 0) {
    const ssize_t n = pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    if (wrote != nullptr) *wrote = true;
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool PreadAll(int fd, uint64_t offset, char* data, size_t size, bool* hit_end) {
  if (hit_end != nullptr) *hit_end = false;
  while (size > 0) {
    const ssize_t n = pread(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) {
        errno = EIO;
        if (hit_end != nullptr) *hit_end = true;
      }
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool PickUniqueName(char* path_template, int suffix_length, int attempt) {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr size_t kRandom = 6;
  const size_t length = strlen(path_template);
  if (suffix_length < 0 || length < kRandom + static_cast<size_t>(suffix_length) ||
      strncmp(path_template + length - suffix_length - kRandom, "XXXXXX", kRandom) != 0) {
    errno = EINVAL;
    return false;
  }
  char* random = path_template + length - suffix_length - kRandom;
  unsigned char bytes[kRandom];
  if (getrandom(bytes, sizeof(bytes), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(bytes))) {
    // Early in boot, or a seccomp filter: the time and a counter serve.
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const uint64_t mixed = static_cast<uint64_t>(now.tv_nsec) * 2654435761u ^
                           static_cast<uint64_t>(attempt) << 32 ^ static_cast<uint64_t>(getpid());
    for (size_t i = 0; i < kRandom; ++i) bytes[i] = static_cast<unsigned char>(mixed >> (8 * i));
  }
  for (size_t i = 0; i < kRandom; ++i) random[i] = kLetters[bytes[i] % (sizeof(kLetters) - 1)];
  return true;
}

int CreateUniqueFile(char* path_template, int suffix_length, int flags, mode_t mode) {
  const std::string pattern = path_template;
  // As many tries as mkostemps makes.
  for (int attempt = 0; attempt < 62 * 62 * 62; ++attempt) {
    // Each try from the template again: a name is picked where it has "X"s.
    memcpy(path_template, pattern.data(), pattern.size());
    if (!PickUniqueName(path_template, suffix_length, attempt)) return -1;
    // Made here and now: O_EXCL follows no link and takes no file that is there.
    const int fd = open(path_template, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | flags, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

void SplitFolder(const std::string& path, std::string* dir, std::string* base) {
  const size_t slash = path.find_last_of('/');
  *dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  *base = slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Moves names only, never follows a link at either: what it moves is proved
// by the caller before and after (a placement's proofs, temp_files.h).
bool RenameNoReplaceAt(int from_folder, const std::string& from, int to_folder,
                       const std::string& to) {
  const char* f = from.c_str();
  const char* t = to.c_str();
  if (renameat2(from_folder, f, to_folder, t, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP) return false;
  if (linkat(from_folder, f, to_folder, t, 0) == 0) {
    if (unlinkat(from_folder, f, 0) == 0) return true;
    // Back to one name, the earlier one.
    const int error = errno;
    unlinkat(to_folder, t, 0);
    errno = error;
    return false;
  }
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOSYS) return false;
  struct stat st;
  if (fstatat(to_folder, t, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  if (errno != ENOENT) return false;
  return renameat(from_folder, f, to_folder, t) == 0;
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  return RenameNoReplaceAt(AT_FDCWD, from, AT_FDCWD, to);
}

void SyncFolder(int folder, const std::string& named) {
  // Only synced: a folder held by O_PATH is opened anew through itself.
  const int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
    LOG(WARNING) << "Cannot sync the folder of " << named << ": " << std::strerror(errno);
  }
  close(fd);
}

void SyncFolderOf(const std::string& path) {
  // Only synced: whatever folder the name leads to loses nothing by it.
  const int fd = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
    LOG(WARNING) << "Cannot sync the folder of " << path << ": " << std::strerror(errno);
  }
  close(fd);
}

bool IsKnownGone(const std::string& path) {
  // Looks only, never follows a link at the name.
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 || errno != ENOENT) return false;
  // Looked at after the name: a folder renamed in between makes the name
  // look present or the folder absent, never a file gone that is not.
  return stat(FolderOf(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsKnownGoneAt(int folder, const std::string& name) {
  // The folder itself, wherever it went: no name of it is looked up.
  struct stat st;
  return fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// Removes a name, never what a link there leads to; callers remove only a
// name proved to hold their own file (temp_files.h), and whatever another
// user puts there between is theirs.
bool RemoveFileAt(int folder, const std::string& name) {
  for (int attempt = 0;; ++attempt) {
    if (unlinkat(folder, name.c_str(), 0) == 0) return true;
    if (errno != EBUSY || attempt == 20) return false;
    const struct timespec pause = {0, 50 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

bool RemoveFile(const std::string& path) { return RemoveFileAt(AT_FDCWD, path); }

namespace {

std::mutex held_paths_mutex;
// The user's name of each held path, by "/proc/self/fd/N/" for a folder and
// "/proc/self/fd/N" for a file.
std::map<std::string, std::string>& HeldFolderNames() {
  static auto* folders = new std::map<std::string, std::string>;
  return *folders;
}
std::map<std::string, std::string>& HeldFileNames() {
  static auto* files = new std::map<std::string, std::string>;
  return *files;
}

}  // namespace

HeldPath HeldPath::Folder(const std::string& folder, const std::string& user_prefix) {
  HeldPath held;
  // The output's folder as the user's request names it, held once here.
  held.fd_ = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (held.fd_ < 0) return held;
  held.path_ = "/proc/self/fd/" + std::to_string(held.fd_) + "/";
  std::lock_guard<std::mutex> lock(held_paths_mutex);
  HeldFolderNames()[held.path_] = user_prefix;
  return held;
}

HeldPath HeldPath::File(const std::string& path, const std::string& user_name, int flags) {
  HeldPath held;
  held.fd_ = open(path.c_str(), O_PATH | O_CLOEXEC | flags);
  if (held.fd_ < 0) return held;
  held.path_ = "/proc/self/fd/" + std::to_string(held.fd_);
  std::lock_guard<std::mutex> lock(held_paths_mutex);
  HeldFileNames()[held.path_] = user_name;
  return held;
}

HeldPath::HeldPath(HeldPath&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
  other.path_.clear();
}

HeldPath& HeldPath::operator=(HeldPath&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
    other.path_.clear();
  }
  return *this;
}

void HeldPath::Release() {
  if (fd_ < 0) return;
  {
    // Before the close: a path through the number would name whatever
    // takes it next.
    std::lock_guard<std::mutex> lock(held_paths_mutex);
    HeldFolderNames().erase(path_);
    HeldFileNames().erase(path_);
  }
  const int error = errno;
  close(fd_);
  errno = error;
  fd_ = -1;
  path_.clear();
}

std::string PathsForUser(const std::string& text) {
  if (text.find("/proc/self/fd/") == std::string::npos) return text;
  std::lock_guard<std::mutex> lock(held_paths_mutex);
  std::string named = text;
  for (const auto& [held, user] : HeldFolderNames()) {
    for (size_t at = named.find(held); at != std::string::npos;
         at = named.find(held, at + user.size())) {
      named.replace(at, held.size(), user);
    }
  }
  for (const auto& [held, user] : HeldFileNames()) {
    for (size_t at = named.find(held); at != std::string::npos;) {
      const size_t end = at + held.size();
      const bool longer = end < named.size() &&
                          (std::isdigit(static_cast<unsigned char>(named[end])) || named[end] == '/');
      if (longer) {
        at = named.find(held, end);
        continue;
      }
      named.replace(at, held.size(), user);
      at = named.find(held, at + user.size());
    }
  }
  return named;
}

}  // namespace dioptra
