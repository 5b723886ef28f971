#include "atoms/temp_files.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

int CreateRegisteredTempFile(std::string* path_template) {
  static std::once_flag once;
  std::call_once(once, [] { atexit(RemoveAtExit); });
  absl::MutexLock lock(&temp_mutex);
  if (exiting) {
    errno = ECANCELED;
    return -1;
  }
  const int fd = mkstemp(&(*path_template)[0]);
  if (fd < 0) return -1;
  if (live_files == nullptr) live_files = new std::set<std::string>();
  live_files->insert(*path_template);
  return fd;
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
