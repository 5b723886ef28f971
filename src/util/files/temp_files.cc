#include "util/files/temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "absl/base/const_init.h"
#include "absl/synchronization/mutex.h"
#include "glog/logging.h"
#include "util/files/file_io.h"

namespace dioptra {
namespace {

constexpr char kPartialMark[] = ".partial-";
// mkstemps's random part.
constexpr size_t kRandomLength = 6;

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

}  // namespace

int CreateRegisteredTempFile(std::string* path_template, int suffix_length, mode_t mode) {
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
    const int fd = CreateUniqueFile(&(*path_template)[0], suffix_length, O_CLOEXEC, mode);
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

int DuplicateRegisteredDescriptor(const std::string& path) {
  absl::MutexLock lock(&temp_mutex);
  if (live_files == nullptr) return -1;
  auto it = live_files->find(path);
  return it == live_files->end() ? -1 : fcntl(it->second, F_DUPFD_CLOEXEC, 0);
}

void DiscardTempFile(const std::string& path) {
  unlink(path.c_str());
  ForgetTempFile(path);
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

bool RenameOverViaAside(const std::string& from, const std::string& to) {
  (void)from;
  (void)to;
  errno = ENOTSUP;
  return false;
}

}  // namespace dioptra
