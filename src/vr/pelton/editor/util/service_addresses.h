// Where the maker's two network services are: the usage-logging service and
// the host of the published version file. Both are settings of the process,
// read from the environment, and unset by default: with no address the usage
// logger sends nothing and the update check answers the running version
// without any network traffic.
//
//   DIOPTRA_LATHE_USAGE_LOG_SERVER=https://logs.example.com     (uploads go to .../log)
//   DIOPTRA_LATHE_VERSION_SERVER=https://files.example.com
//       (the version file is .../dioptra-lathe/latest_version.json)
//
// An address must use HTTPS: the uploads carry an identity cookie and the
// version file names the page users are sent to for updates. Plain HTTP is
// accepted only for this machine's loopback addresses (127.0.0.0/8,
// localhost, [::1]), where tests run their servers. Any other value is
// refused with an error log line and counts as unset.
#ifndef VR_PELTON_EDITOR_UTIL_SERVICE_ADDRESSES_H_
#define VR_PELTON_EDITOR_UTIL_SERVICE_ADDRESSES_H_

#include <string>

#include "absl/strings/string_view.h"
#include "util/task/statusor.h"

namespace vr_pelton {
namespace lathe {

inline constexpr char kUsageLogServerVariable[] = "DIOPTRA_LATHE_USAGE_LOG_SERVER";
inline constexpr char kVersionServerVariable[] = "DIOPTRA_LATHE_VERSION_SERVER";
// Any value, the empty one included, switches usage logging off.
inline constexpr char kDisableLoggingVariable[] = "DIOPTRA_LATHE_DISABLE_LOGGING";

// The upload URL ("<server>/log"), or "" when no usable server is set.
std::string UsageLogUrl();

// The version file's URL ("<server>/dioptra-lathe/latest_version.json"), or
// "" when no usable server is set.
std::string LatestVersionUrl();

// Checks one server address as above and answers it without a trailing "/";
// INVALID_ARGUMENT says why it is refused. Exposed for tests.
util::StatusOr<std::string> ValidateServerAddress(absl::string_view address);

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_UTIL_SERVICE_ADDRESSES_H_
