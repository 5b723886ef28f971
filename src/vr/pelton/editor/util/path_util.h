// Where the editor keeps its per-user files: the user's home folder, the
// application-data folder under it (the settings folder "DIOPTRA Lathe" lives
// there), and creation of folders. Finding a folder touches no disk (a home
// on slow storage must not hold up the caller); a writer creates the folders
// when it first writes:
//
//   util::StatusOr<std::string> app_data = PathUtil::GetAppDataDir();
//   if (!app_data.ok()) return app_data.status();
//   const std::string folder = file::JoinPath(*app_data, "DIOPTRA Lathe");
//   util::Status created = PathUtil::CreateDirectories(folder);
#ifndef VR_PELTON_EDITOR_UTIL_PATH_UTIL_H_
#define VR_PELTON_EDITOR_UTIL_PATH_UTIL_H_

#include <string>

#include "util/task/status.h"
#include "util/task/statusor.h"

namespace vr_pelton {
namespace lathe {

class PathUtil {
 public:
  // The user's home folder. On Linux $HOME when set and not empty, else the
  // user database's entry for the effective user; on macOS the user database
  // only. FAILED_PRECONDITION "Failed to determine user home directory" when
  // neither gives one.
  static util::StatusOr<std::string> GetHomeDir();

  // The per-user application-data folder: "<home>/Library/Application
  // Support" on macOS; on Linux $XDG_CONFIG_HOME when it is an absolute path,
  // else "<home>/.config". Only the name: the folder may not exist yet (a new
  // account), and nothing is created; `CreateDirectories` makes it. Errors of
  // `GetHomeDir` are returned unchanged.
  static util::StatusOr<std::string> GetAppDataDir();

  // Creates the one folder named (not its parents), readable only by the user:
  // it holds the user's settings and usage-logging cookie. An existing folder
  // (or link to one) is success; an existing entry of another kind is not.
  // Failures are FAILED_PRECONDITION "Failed to create directory: <path>: "
  // followed by the system's text for the error.
  static util::Status CreateDirectory(const std::string& path);

  // Creates `path` and every missing folder above it, each as
  // `CreateDirectory` does. A folder that already exists costs one system
  // call: the folders above are examined only while they are missing.
  // A failure names the folder that could not be made.
  static util::Status CreateDirectories(const std::string& path);
};

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_UTIL_PATH_UTIL_H_
