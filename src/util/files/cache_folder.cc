#include "util/files/file_records_internal.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "util/files/file_io.h"

namespace dioptra {
namespace records {

std::string CachePath() {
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
  return cache.empty() ? std::string() : cache + "/DIOPTRA Lathe";
}

std::string UsableCacheFolder(const std::string& ours) {
  int cause = 0;
  return UsableCacheFolder(ours, &cause);
}

std::string UsableCacheFolder(const std::string& ours, int* cause) {
  *cause = ENOENT;
  if (ours.empty()) return std::string();
  // Where the folder above cannot be made, that is why this one is missing
  // (a read-only home), not its absence.
  const int above = mkdir(FolderOf(ours).c_str(), 0700) == 0 || errno == EEXIST ? 0 : errno;
  struct stat st;
  if (mkdir(ours.c_str(), 0700) != 0 && errno != EEXIST) {
    *cause = errno == ENOENT && above != 0 ? above : errno;
  } else if (stat(ours.c_str(), &st) != 0) {
    *cause = errno;
  } else if (!S_ISDIR(st.st_mode)) {
    *cause = ENOTDIR;
  } else if (access(ours.c_str(), W_OK | X_OK) != 0) {
    *cause = errno;
  } else {
    return ours + "/";
  }
  return std::string();
}

std::string UserCacheFolder() { return UsableCacheFolder(CachePath()); }

}  // namespace records

using records::UserCacheFolder;

std::string CacheFolder() {
  const std::string cache = UserCacheFolder();
  if (!cache.empty()) return cache;
  const char* tmp = getenv("TMPDIR");
  return std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/";
}

}  // namespace dioptra
