// Loaded by LD_PRELOAD in the Node tests only: file systems that refuse to
// rename, as network, cloud and FUSE mounts may, chosen by a mark in the
// path:
// - "norename": every rename whose source or destination path holds it
//   fails with EXDEV (no rename at all: across devices, some FUSE mounts);
// - "noreplace": a rename onto an existing file whose path holds it fails
//   with EPERM, a rename to a new name works (an SFTP server without the
//   posix-rename extension, as sshfs passes its refusal on).
// The others go to the C library.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char kNoRename[] = "norename";
static const char kNoReplace[] = "noreplace";

// A path through a held folder ("/proc/self/fd/N/NAME", as the engine
// writes) is on the file system of the folder N names.
static int Marked(const char* path, const char* mark) {
  if (path == NULL) return 0;
  if (strstr(path, mark) != NULL) return 1;
  if (strncmp(path, "/proc/self/fd/", 14) != 0) return 0;
  char link[64];
  char folder[4096];
  const char* end = strchr(path + 14, '/');
  const size_t digits = end != NULL ? (size_t)(end - (path + 14)) : strlen(path + 14);
  if (digits == 0 || digits > 10) return 0;
  snprintf(link, sizeof(link), "/proc/self/fd/%.*s", (int)digits, path + 14);
  const ssize_t n = readlink(link, folder, sizeof(folder) - 1);
  if (n <= 0) return 0;
  folder[n] = '\0';
  return strstr(folder, mark) != NULL;
}

// The errno the marked file system answers this rename with, 0 for none.
static int Refusal(int to_dir, const char* from, const char* to, unsigned int flags) {
  if (Marked(from, kNoRename) || Marked(to, kNoRename)) return EXDEV;
  struct stat st;
  if (Marked(to, kNoReplace) && (flags & RENAME_NOREPLACE) == 0 &&
      fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return EPERM;
  }
  return 0;
}

int rename(const char* from, const char* to) {
  const int refused = Refusal(AT_FDCWD, from, to, 0);
  if (refused != 0) {
    errno = refused;
    return -1;
  }
  int (*next)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  return next(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  const int refused = Refusal(to_dir, from, to, 0);
  if (refused != 0) {
    errno = refused;
    return -1;
  }
  int (*next)(int, const char*, int, const char*) =
      (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  return next(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  const int refused = Refusal(to_dir, from, to, flags);
  if (refused != 0) {
    errno = refused;
    return -1;
  }
  int (*next)(int, const char*, int, const char*, unsigned int) =
      (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  return next(from_dir, from, to_dir, to, flags);
}
