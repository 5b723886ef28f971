#include "atoms/temp_files.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>

#include "absl/base/const_init.h"
#include "absl/synchronization/mutex.h"

namespace dioptra {
namespace {

// Never destroyed: the exit handler may run after static destructors of
// other objects, and worker threads may still be registering files.
ABSL_CONST_INIT absl::Mutex temp_mutex(absl::kConstInit);
std::set<std::string>* live_files ABSL_GUARDED_BY(temp_mutex) = nullptr;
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

std::string ResolveOutputPath(const std::string& output) {
  struct stat st;
  if (lstat(output.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* resolved = realpath(output.c_str(), nullptr);
    if (resolved != nullptr) {
      std::string path(resolved);
      free(resolved);
      return path;
    }
  }
  return output;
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

}  // namespace

int CreateRegisteredTempFile(std::string* path_template, int suffix_length) {
  static std::once_flag once;
  std::call_once(once, [] { atexit(RemoveAtExit); });
  absl::MutexLock lock(&temp_mutex);
  if (exiting) {
    errno = ECANCELED;
    return -1;
  }
  const int fd = mkstemps(&(*path_template)[0], suffix_length);
  if (fd < 0) return -1;
  if (live_files == nullptr) live_files = new std::set<std::string>();
  live_files->insert(*path_template);
  return fd;
}

namespace {

// The folder part of a path, with its slash ("" for none), and the rest.
void SplitFolder(const std::string& path, std::string* dir, std::string* base) {
  const size_t slash = path.find_last_of('/');
  *dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  *base = slash == std::string::npos ? path : path.substr(slash + 1);
}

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
  *target = ResolveOutputPath(output);
  std::string dir, base;
  SplitFolder(*target, &dir, &base);
  *temp = dir + "." + base + ".XXXXXX";
  const int fd = CreateRegisteredTempFile(temp);
  if (fd < 0) return -1;
  struct stat existing;
  fchmod(fd, stat(target->c_str(), &existing) == 0 ? (existing.st_mode & 07777)
                                                   : DefaultFileMode());
  return fd;
}

bool CreatePartialFileBeside(const std::string& output, std::string* target,
                             std::string* partial) {
  *target = ResolveOutputPath(output);
  std::string dir, base;
  SplitFolder(*target, &dir, &base);
  const size_t dot = base.find_last_of('.');
  const std::string extension = dot == std::string::npos ? std::string() : base.substr(dot);
  *partial = dir + "." + base + ".partial-XXXXXX" + extension;
  const int fd = CreateRegisteredTempFile(partial, static_cast<int>(extension.size()));
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool CommitPartialFile(const std::string& partial, const std::string& target) {
  struct stat existing;
  chmod(partial.c_str(), stat(target.c_str(), &existing) == 0 ? (existing.st_mode & 07777)
                                                              : DefaultFileMode());
  if (rename(partial.c_str(), target.c_str()) != 0) return false;
  ForgetTempFile(partial);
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
                         std::string* error, bool* created, int* cause) {
  std::string target;
  std::string temp;
  const int fd = CreateTempFileBeside(output, &target, &temp);
  if (created != nullptr) *created = fd >= 0;
  if (fd < 0) {
    if (cause != nullptr) *cause = errno;
    *error = "cannot create a file beside " + output + ": " + std::strerror(errno);
    return false;
  }
  std::string failure;
  int failed_with = 0;
  if (!WriteAll(fd, contents.data(), contents.size()) || fsync(fd) != 0) {
    failed_with = errno;
    failure = std::string("cannot write ") + temp + ": " + std::strerror(errno);
  }
  if (close(fd) != 0 && failure.empty()) {
    failed_with = errno;
    failure = std::string("cannot write ") + temp + ": " + std::strerror(errno);
  }
  if (failure.empty() && rename(temp.c_str(), target.c_str()) != 0) {
    failed_with = errno;
    failure = "cannot move the new file to " + target + ": " + std::strerror(errno);
  }
  if (!failure.empty()) {
    unlink(temp.c_str());
    *error = failure;
    if (cause != nullptr) *cause = failed_with;
  }
  ForgetTempFile(temp);
  return failure.empty();
}

void ForgetTempFile(const std::string& path) {
  absl::MutexLock lock(&temp_mutex);
  if (live_files != nullptr) live_files->erase(path);
}

int RemoveRegisteredTempFiles() {
  absl::MutexLock lock(&temp_mutex);
  int removed = 0;
  if (live_files == nullptr) return 0;
  for (const std::string& path : *live_files) {
    if (unlink(path.c_str()) == 0) ++removed;
  }
  live_files->clear();
  return removed;
}

}  // namespace dioptra
