// Loaded by LD_PRELOAD in the Node tests only: file systems that refuse to
// rename, as network, cloud and FUSE mounts may, chosen by a mark in the
// path of the folder a call reaches (a descriptor of a folder, an *at
// call's folder and "/proc/self/fd/N/..." are read as the folder they name,
// so a process that holds the folder open meets the same refusal):
// - "norename": every rename whose source or destination holds it fails
//   with EXDEV (no rename at all: across devices, some FUSE mounts);
// - "noreplace": a rename onto an existing file whose path holds it fails
//   with EPERM, a rename to a new name works (an SFTP server without the
//   posix-rename extension, as sshfs passes its refusal on).
// The others go to the C library.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char kNoRename[] = "norename";
static const char kNoReplace[] = "noreplace";

#include "resolved_path.h"

static int Marked(int dir, const char* name, const char* mark) {
  char path[PATH_MAX];
  Resolve(dir, name, path);
  return strstr(path, mark) != NULL;
}

// The errno the marked file system answers this rename with, 0 for none.
static int Refusal(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  if (Marked(from_dir, from, kNoRename) || Marked(to_dir, to, kNoRename)) return EXDEV;
  struct stat st;
  if (Marked(to_dir, to, kNoReplace) && (flags & RENAME_NOREPLACE) == 0 &&
      fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return EPERM;
  }
  return 0;
}

int rename(const char* from, const char* to) {
  const int refused = Refusal(AT_FDCWD, from, AT_FDCWD, to, 0);
  if (refused != 0) {
    errno = refused;
    return -1;
  }
  int (*next)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  return next(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  const int refused = Refusal(from_dir, from, to_dir, to, 0);
  if (refused != 0) {
    errno = refused;
    return -1;
  }
  int (*next)(int, const char*, int, const char*) =
      (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  return next(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  const int refused = Refusal(from_dir, from, to_dir, to, flags);
  if (refused != 0) {
    errno = refused;
    return -1;
  }
  int (*next)(int, const char*, int, const char*, unsigned int) =
      (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  return next(from_dir, from, to_dir, to, flags);
}
