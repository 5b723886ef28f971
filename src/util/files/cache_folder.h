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

// OpenUsersOwnFolder for a folder made where it is missing, with the
// `levels` folders above it that are missing too (0: only `path` itself),
// each made (0700) inside the folder above it once that is held and proven
// the user's own, never by its name.
int MakeUsersOwnFolder(const std::string& path, int levels, std::string* why);

// Why the existing file open at `fd`, reached by its name `path` (which
// names it in the answer; the folder judged is the one the kernel opened it
// in, which must be the folder held at `folder`, where given), may not be
// written through that name; "" where it may. A file of one link is what that name holds
// and nothing else. A file of more links is written only where it is the
// user's and its folder is the user's own (OpenUsersOwnFolder) and holds
// it at that name: another user who may write a folder can put there a
// hard link to any file of the user's (where the kernel's
// protected_hardlinks is off), and a write through it would change that
// file. Never writes.
std::string WhyNotWrittenThrough(int fd, const std::string& path, int folder = -1);

// OpenUsersOwnFolder's `*why` alone: "" where the folder is the user's own.
std::string WhyNotUsersOwnFolder(const std::string& path);

}  // namespace dioptra

#endif  // UTIL_FILES_CACHE_FOLDER_H_
