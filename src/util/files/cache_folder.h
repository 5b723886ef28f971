// Whether a folder is the user's own: the one rule every folder the engine
// keeps the user's private files in is held to (its cache folder, the
// settings folder). The folder is proven by a walk from "/" that holds each
// folder on the way by a descriptor and judges it before it looks inside,
// and it is handed back as one: a caller acts on what it holds through it
// (openat and friends), never through its name again.
//
//   std::string why;
//   const int folder = dioptra::OpenUsersOwnFolder(path, &why);
//   if (folder < 0) LOG(ERROR) << "not the user's own: " << why;
//   const int fd = openat(folder, "name", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
#ifndef UTIL_FILES_CACHE_FOLDER_H_
#define UTIL_FILES_CACHE_FOLDER_H_

#include <string>

namespace dioptra {

// The existing folder `path` (absolute) opened O_PATH (close-on-exec; the
// caller closes it) where only this user and root can change what it
// holds: it is the user's, with no write for anyone else by its mode bits
// or any ACL entry, and every folder above it (links followed, each judged
// by its owner) is the user's own likewise, or root's and written by no one
// else, or root's and sticky. Otherwise -1 with `*why` naming the folder
// that fails and why, and errno telling the kind: EPERM where another user
// could change it; ENOTDIR where a name on the way is no folder; the
// lookup's own error (ENOENT, EACCES, ELOOP, ...) where a name on the way
// cannot be looked up.
int OpenUsersOwnFolder(const std::string& path, std::string* why);

// OpenUsersOwnFolder's `*why` alone: "" where the folder is the user's own.
std::string WhyNotUsersOwnFolder(const std::string& path);

}  // namespace dioptra

#endif  // UTIL_FILES_CACHE_FOLDER_H_
