/*
 * Finds the user's folders from the environment or the user database, and makes folders on disk.
 * GetAppDataDir builds on GetHomeDir, and neither checks that its result exists. Both creation
 * methods go through MakeFolder, which hands back a plain errno, so CreateDirectories can tell a
 * missing parent from a final failure before FolderError turns the code into a status.
 */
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
  // ERANGE means the buffer was too small, so it doubles and the lookup runs again. From 16384
  // bytes, ten doublings reach the 16 MiB cap, where one last try is made.
  while (true) {
    const int rv = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rv != ERANGE || buffer.size() >= (size_t{1} << 24)) break;
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return HomeDirError();
  }
  // pw_dir points into `buffer`, which dies on return, so the text is copied out.
  return std::string(found->pw_dir);
}

const char* NonEmptyEnv(const char* name) {
  const char* value = getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// Makes the one folder `path`, private to the user. 0 when a folder (or a
// link to one) is there afterwards, else the errno of the failure.
int MakeFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0) return 0;
  // Saved at once because the stat below may overwrite errno.
  const int error = errno;
  if (error == EEXIST) {
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return 0;
  }
  return error;
}

util::Status FolderError(const std::string& path, int error) {
  return util::FailedPreconditionError(
      absl::StrCat("Failed to create directory: ", path, ": ", strerror(error)));
}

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
  return folder;
#endif
}

util::Status PathUtil::CreateDirectory(const std::string& path) {
  const int error = MakeFolder(path);
  return error == 0 ? util::OkStatus() : FolderError(path, error);
}

util::Status PathUtil::CreateDirectories(const std::string& path) {
  // Climb only while folders are missing, then make them top down.
  std::vector<std::string> missing;
  std::string folder = path;
  int error;
  // With only /h present, "/h/a/b" fails for b and then a, and stops at /h, which counts as made;
  // `missing` is then {b, a}, and the reverse walk makes a before b.
  while ((error = MakeFolder(folder)) == ENOENT) {
    const std::string parent(file::Dirname(folder));
    // No parent is left to try. Leaving before the move keeps `folder` intact for the error
    // message.
    if (parent.empty() || parent == folder) break;
    missing.push_back(std::move(folder));
    folder = parent;
  }
  if (error != 0) return FolderError(folder, error);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    error = MakeFolder(*it);
    if (error != 0) return FolderError(*it, error);
  }
  return util::OkStatus();
}

}  // namespace lathe
}  // namespace vr_pelton
