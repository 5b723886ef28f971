#include "util/files/temp_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "absl/base/const_init.h"
#include "absl/synchronization/mutex.h"
#include "glog/logging.h"
#include "util/files/file_io.h"
#include "util/files/record_lease.h"

namespace dioptra {
namespace {

// A registered file: its record.
struct LiveFile {
  std::string record;
  // The only whole copy of an output being copied over: never removed here.
  bool finished = false;
  // With `finished`: that output.
  std::string original;
};

// Never destroyed: the exit handler may run after static destructors of
// other objects, and worker threads may still be registering files.
ABSL_CONST_INIT absl::Mutex temp_mutex(absl::kConstInit);
std::map<std::string, LiveFile>* live_files ABSL_GUARDED_BY(temp_mutex) = nullptr;
std::vector<void (*)()>* flushes ABSL_GUARDED_BY(temp_mutex) = nullptr;
bool exiting ABSL_GUARDED_BY(temp_mutex) = false;

// The one exit hook of the files library, in this order: the last writes
// (the settings) go through while new temporary files are still allowed;
// then new ones are refused, a sweep of this process stops, and this
// process's own files go.
void AtExit() {
  std::vector<void (*)()> pending;
  {
    absl::MutexLock lock(&temp_mutex);
    if (flushes != nullptr) pending = *flushes;
  }
  for (void (*flush)() : pending) flush();
  {
    absl::MutexLock lock(&temp_mutex);
    exiting = true;
  }
  StopSweepingAtExit();
  RemoveRegisteredTempFiles();
}

void HookExit() {
  static std::once_flag once;
  std::call_once(once, [] { atexit(AtExit); });
}

// Takes `path` out of the registry. False when it was not registered.
bool Untrack(const std::string& path, LiveFile* file) ABSL_EXCLUSIVE_LOCKS_REQUIRED(temp_mutex) {
  if (live_files == nullptr) return false;
  auto it = live_files->find(path);
  if (it == live_files->end()) return false;
  *file = it->second;
  live_files->erase(it);
  return true;
}

// Removes a file this process made and drops its record; a removal that
// fails keeps the record, so that the sweep tries again once this process
// has ended.
bool RemoveMadeFile(const std::string& path, const std::string& record) {
  if (!RemoveFile(path)) {
    // Gone only where its folder says so: a folder renamed meanwhile also
    // answers ENOENT, and the file is still in it.
    if (errno == ENOENT && IsKnownGone(path)) {
      DropFileRecord(record);
      return true;
    }
    LOG(WARNING) << "Cannot remove " << PathsForUser(path) << ": "
                 << (errno == ENOENT ? "its folder is no longer where it was"
                                     : strerror(errno))
                 << "; its record is kept for a later sweep";
    return false;
  }
  DropFileRecord(record);
  return true;
}

// The record `ahead` of the new file `path`, written before it was made,
// replaced by one that also says what the file system tells of the file
// (inode, birth time), which a sweep compares; where that tells nothing
// more, or cannot be written, `ahead` stays.
std::string RecordWithFileIdentity(const std::string& path, const std::string& ahead) {
  FileRecord made;
  if (ahead.empty() || !RecordOfThisProcess(FileRecord::kTemporary, path, &made)) return ahead;
  if (made.file.birth == 0 && !made.file.stable_id) return ahead;
  const std::string confirmed = WriteFileRecord(made);
  if (confirmed.empty()) return ahead;
  DropFileRecord(ahead);
  return confirmed;
}

}  // namespace

int CreateRegisteredTempFile(std::string* path_template, int suffix_length, mode_t mode) {
  HookExit();
  {
    absl::MutexLock lock(&temp_mutex);
    if (exiting) {
      errno = ECANCELED;
      return -1;
    }
  }
  const std::string pattern = *path_template;
  for (int attempt = 0; attempt < 100; ++attempt) {
    *path_template = pattern;
    if (!PickUniqueName(&(*path_template)[0], suffix_length, attempt)) return -1;
    // Written ahead: from the moment the file exists a crash leaves a file
    // that the sweep may remove.
    FileRecord ahead;
    std::string record;
    if (RecordAheadOfThisProcess(FileRecord::kTemporary, *path_template, &ahead)) {
      record = WriteFileRecord(ahead);
    }
    if (record.empty()) {
      LOG(WARNING) << "Cannot record " << PathsForUser(*path_template) << " in the cache folder ("
                   << strerror(errno) << "): if this process ends before it removes the file, "
                   << "nothing will";
    }
    const int fd = open(path_template->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      const int error = errno;
      DropFileRecord(record);
      errno = error;
      if (error == EEXIST) continue;
      return -1;
    }
    record = RecordWithFileIdentity(*path_template, record);
    absl::MutexLock lock(&temp_mutex);
    if (exiting) {
      close(fd);
      RemoveMadeFile(*path_template, record);
      errno = ECANCELED;
      return -1;
    }
    if (live_files == nullptr) live_files = new std::map<std::string, LiveFile>();
    (*live_files)[*path_template].record = record;
    return fd;
  }
  errno = EEXIST;
  return -1;
}

bool TempFileLeaseLapsed(const std::string& path) {
  std::string record;
  {
    absl::MutexLock lock(&temp_mutex);
    if (live_files == nullptr || live_files->count(path) == 0) return false;
    record = (*live_files)[path].record;
  }
  return !record.empty() && records::LeaseLapsed(record);
}

bool StillOurTempFile(const std::string& path, int fd) {
  std::string record;
  {
    absl::MutexLock lock(&temp_mutex);
    if (live_files == nullptr || live_files->count(path) == 0) return true;
    record = (*live_files)[path].record;
  }
  if (StillRecordedFile(record, fd)) return true;
  LOG(ERROR) << PathsForUser(path) << " is no longer the file this job wrote: its record could "
             << "not be renewed for as long as a sweep waits, and a sweep took it meanwhile";
  errno = ESTALE;
  return false;
}

void DiscardTempFile(const std::string& path) {
  LiveFile file;
  {
    absl::MutexLock lock(&temp_mutex);
    Untrack(path, &file);
  }
  // The only whole copy of an output whose copy over the earlier file did
  // not complete: it stays, and its record names it to the next start.
  if (file.finished) {
    LOG(ERROR) << PathsForUser(path) << " is kept: it is the only whole copy of "
               << PathsForUser(file.original);
    return;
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
    if (file.finished) continue;
    struct stat st;
    const bool there = lstat(path.c_str(), &st) == 0;
    if (RemoveMadeFile(path, file.record) && there) ++removed;
  }
  live_files->clear();
  return removed;
}

bool MarkTempFileFinished(const std::string& temp, const std::string& original,
                          const EarlierFile* was) {
  FileRecord record;
  if (!RecordOfThisProcess(FileRecord::kFinished, temp, &record, original)) {
    // Out of reach now (a share gone before the file could take its name):
    // still the file this process recorded when it made it.
    const int error = errno;
    std::string made;
    {
      absl::MutexLock lock(&temp_mutex);
      if (live_files != nullptr && live_files->count(temp) != 0) made = (*live_files)[temp].record;
    }
    if (made.empty() || !FinishedFromOwnRecord(made, original, &record)) {
      errno = error;
      return false;
    }
  }
  if (was != nullptr) std::get<FileRecord::Finished>(record.part).earlier = *was;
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
    file.original = original;
  }
  DropFileRecord(earlier);
  return true;
}

void FlushBeforeExit(void (*flush)()) {
  HookExit();
  absl::MutexLock lock(&temp_mutex);
  if (flushes == nullptr) flushes = new std::vector<void (*)()>();
  flushes->push_back(flush);
}

}  // namespace dioptra
