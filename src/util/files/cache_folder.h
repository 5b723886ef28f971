// Whether a folder is the user's own: the one rule every folder the engine
// keeps the user's private files in is held to (its cache folder, the
// settings folder).
//
//   const std::string why = dioptra::WhyNotUsersOwnFolder(folder);
//   if (!why.empty()) LOG(ERROR) << "not the user's own: " << why;
#ifndef UTIL_FILES_CACHE_FOLDER_H_
#define UTIL_FILES_CACHE_FOLDER_H_

#include <string>

namespace dioptra {

// Why another user could change what the existing folder `path` (absolute)
// holds, or "" where only this user and root can: it is the user's, with no
// write for anyone else by its mode bits or any ACL entry, and every folder
// above it (links followed, each judged by its owner) is the user's own
// likewise, or root's and written by no one else, or root's and sticky. The
// reason names the folder that fails.
std::string WhyNotUsersOwnFolder(const std::string& path);

}  // namespace dioptra

#endif  // UTIL_FILES_CACHE_FOLDER_H_
