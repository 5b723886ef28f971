#include "vr/pelton/editor/util/path_util.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "absl/strings/str_cat.h"
#include "vr/pelton/common/path.h"

namespace vr_pelton {
namespace lathe {
namespace {

util::Status HomeDirError() {
  return util::FailedPreconditionError("Failed to determine user home directory");
}

util::StatusOr<std::string> HomeFromUserDatabase() {
  long buffer_size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (buffer_size <= 0) buffer_size = 16384;
  std::vector<char> buffer(static_cast<size_t>(buffer_size));
  struct passwd entry;
  struct passwd* found = nullptr;
  while (true) {
    const int rv = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rv != ERANGE || buffer.size() >= (size_t{1} << 24)) break;
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return HomeDirError();
  }
  return std::string(found->pw_dir);
}

const char* NonEmptyEnv(const char* name) {
  const char* value = getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

#if !defined(__APPLE__)
// Creates `path` and every missing folder above it.
util::Status CreateDirectoryTree(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    util::Status status = PathUtil::CreateDirectory(path.substr(0, slash));
    if (!status.ok()) return status;
  }
  return PathUtil::CreateDirectory(path);
}
#endif

}  // namespace

util::StatusOr<std::string> PathUtil::GetHomeDir() {
#if !defined(__APPLE__)
  if (const char* home = NonEmptyEnv("HOME")) return std::string(home);
#endif
  return HomeFromUserDatabase();
}

util::StatusOr<std::string> PathUtil::GetAppDataDir() {
#if defined(__APPLE__)
  util::StatusOr<std::string> home = GetHomeDir();
  if (!home.ok()) return home.status();
  return *home + "/Library/Application Support";
#else
  std::string folder;
  const char* config_home = NonEmptyEnv("XDG_CONFIG_HOME");
  // Relative values are invalid by the XDG rules and must be ignored.
  if (config_home != nullptr && config_home[0] == '/') {
    folder = config_home;
  } else {
    util::StatusOr<std::string> home = GetHomeDir();
    if (!home.ok()) return home.status();
    folder = file::JoinPath(*home, ".config");
  }
  util::Status created = CreateDirectoryTree(folder);
  if (!created.ok()) return created;
  return folder;
#endif
}

util::Status PathUtil::CreateDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0) return util::OkStatus();
  const int error = errno;
  if (error == EEXIST) {
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return util::OkStatus();
  }
  return util::FailedPreconditionError(absl::StrCat("Failed to create directory: ", strerror(error)));
}

}  // namespace lathe
}  // namespace vr_pelton
