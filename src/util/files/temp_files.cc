#include "util/files/temp_files.h"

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

// A registered file: the descriptor of an open file description of its own,
// which holds the file's lock until the file is forgotten, and its record.
struct LiveFile {
  int holder = -1;
  std::string record;
  // The only whole copy of an output being copied over: never removed here.
  bool finished = false;
};

// Never destroyed: the exit handler may run after static destructors of
// other objects, and worker threads may still be registering files.
ABSL_CONST_INIT absl::Mutex temp_mutex(absl::kConstInit);
std::map<std::string, LiveFile>* live_files ABSL_GUARDED_BY(temp_mutex) = nullptr;
bool exiting ABSL_GUARDED_BY(temp_mutex) = false;

void RemoveAtExit() {
  {
    absl::MutexLock lock(&temp_mutex);
    exiting = true;
  }
  RemoveRegisteredTempFiles();
}

// Takes the lock that marks a new file as a live one, and checks that the
// file is still there. The lock is only a second guard: the sweep goes by
// the file's record, and on a file system that does not share locks between
// the machines or mounts that see it (NFS with local locks, an overlay's
// second view) a sweeper's lock would succeed. Where locks are refused the
// file goes unlocked.
bool LockNewFile(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return errno != EWOULDBLOCK && errno != EINTR;
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// Takes `path` out of the registry and closes its holder: the file is
// neither locked nor open here afterwards. False when it was not registered.
bool Untrack(const std::string& path, LiveFile* file) ABSL_EXCLUSIVE_LOCKS_REQUIRED(temp_mutex) {
  if (live_files == nullptr) return false;
  auto it = live_files->find(path);
  if (it == live_files->end()) return false;
  *file = it->second;
  live_files->erase(it);
  if (file->holder >= 0) close(file->holder);
  file->holder = -1;
  return true;
}

// Removes a file this process made and drops its record; a removal that
// fails keeps the record, so that the sweep tries again once this process
// has ended.
bool RemoveMadeFile(const std::string& path, const std::string& record) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    LOG(WARNING) << "Cannot remove " << path << ": " << strerror(errno);
    return false;
  }
  DropFileRecord(record);
  return true;
}

// Undoes the making of a file whose registration failed; the caller's own
// descriptor is closed first.
void UndoMade(const std::string& path, const LiveFile& file) {
  const int error = errno;
  close(file.holder);
  unlink(path.c_str());
  DropFileRecord(file.record);
  errno = error;
}

}  // namespace

int CreateRegisteredTempFile(std::string* path_template, int suffix_length, mode_t mode) {
  static std::once_flag once;
  std::call_once(once, [] { atexit(RemoveAtExit); });
  {
    absl::MutexLock lock(&temp_mutex);
    if (exiting) {
      errno = ECANCELED;
      return -1;
    }
  }
  const std::string pattern = *path_template;
  for (int attempt = 0; attempt < 8; ++attempt) {
    *path_template = pattern;
    const int fd = CreateUniqueFile(&(*path_template)[0], suffix_length, O_CLOEXEC, mode);
    if (fd < 0) return -1;
    LiveFile file;
    if (!LockNewFile(fd)) {
      close(fd);
      continue;
    }
    // The lock lives with this open file description: the caller's
    // descriptor may be closed long before the file is committed.
    file.holder = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (file.holder < 0) {
      close(fd);
      UndoMade(*path_template, file);
      return -1;
    }
    // Before the caller writes a byte into it: from here on a crash leaves a
    // file that the sweep may remove.
    FileRecord record;
    if (RecordOfThisProcess(FileRecord::kTemporary, *path_template, &record)) {
      file.record = WriteFileRecord(record);
    }
    if (file.record.empty()) {
      LOG(WARNING) << "Cannot record " << *path_template << " in the cache folder ("
                   << strerror(errno) << "): if this process ends before it removes the file, "
                   << "nothing will";
    }
    absl::MutexLock lock(&temp_mutex);
    if (exiting) {
      close(fd);
      UndoMade(*path_template, file);
      errno = ECANCELED;
      return -1;
    }
    if (live_files == nullptr) live_files = new std::map<std::string, LiveFile>();
    (*live_files)[*path_template] = file;
    return fd;
  }
  errno = EEXIST;
  return -1;
}

int DuplicateRegisteredDescriptor(const std::string& path) {
  absl::MutexLock lock(&temp_mutex);
  if (live_files == nullptr) return -1;
  auto it = live_files->find(path);
  return it == live_files->end() ? -1 : fcntl(it->second.holder, F_DUPFD_CLOEXEC, 0);
}

void DiscardTempFile(const std::string& path) {
  LiveFile file;
  {
    absl::MutexLock lock(&temp_mutex);
    Untrack(path, &file);
  }
  RemoveMadeFile(path, file.record);
}

void ForgetTempFile(const std::string& path) {
  LiveFile file;
  {
    absl::MutexLock lock(&temp_mutex);
    if (!Untrack(path, &file)) return;
  }
  DropFileRecord(file.record);
}

int RemoveRegisteredTempFiles() {
  absl::MutexLock lock(&temp_mutex);
  int removed = 0;
  if (live_files == nullptr) return 0;
  for (const auto& [path, file] : *live_files) {
    close(file.holder);
    if (file.finished) continue;
    struct stat st;
    const bool there = lstat(path.c_str(), &st) == 0;
    if (RemoveMadeFile(path, file.record) && there) ++removed;
  }
  live_files->clear();
  return removed;
}

bool MarkTempFileFinished(const std::string& temp, const std::string& original) {
  FileRecord record;
  if (!RecordOfThisProcess(FileRecord::kFinished, temp, &record, original)) return false;
  const std::string name = WriteFileRecord(record);
  if (name.empty()) return false;
  std::string earlier;
  {
    absl::MutexLock lock(&temp_mutex);
    if (live_files == nullptr || live_files->count(temp) == 0) {
      DropFileRecord(name);
      errno = ENOENT;
      return false;
    }
    LiveFile& file = (*live_files)[temp];
    earlier = file.record;
    file.record = name;
    file.finished = true;
  }
  DropFileRecord(earlier);
  return true;
}

}  // namespace dioptra
