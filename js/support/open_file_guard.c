// Loaded by LD_PRELOAD in the Node tests only: the rule of an SMB share (a
// Samba server mounted through smbnetfs) that a file open in this process
// can be neither renamed nor removed. A rename or removal of a path that
// in a folder whose path holds "openguard" (a descriptor of a folder, an
// *at call's folder and "/proc/self/fd/N/..." read as the folder they name)
// fails with EBUSY while any descriptor of this process
// is open on the file (for a rename, on the file moved or the one it
// replaces), and the refusal is written to standard error. Descriptors
// opened with O_PATH do not count: they open nothing on the server. With
// OPEN_GUARD_TRACE naming a file, each rename or removal it judges adds a
// line "<op>\t<path reached>" there. The others go to the C library.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

static const char kMark[] = "openguard";

#include "resolved_path.h"

static void Trace(const char* op, const char* path) {
  const char* trace = getenv("OPEN_GUARD_TRACE");
  if (trace == NULL) return;
  const int fd = open(trace, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  dprintf(fd, "%s\t%s\n", op, path);
  close(fd);
}

// The descriptor of this process open on the file at `path` (from `dir`),
// a file `op` judges, or -1.
static int OpenOn(const char* op, int dir, const char* path) {
  struct stat named;
  if (path == NULL) return -1;
  char reached[PATH_MAX];
  Resolve(dir, path, reached);
  if (strstr(reached, kMark) == NULL ||
      fstatat(dir, path, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) {
    return -1;
  }
  Trace(op, reached);
  DIR* fds = opendir("/proc/self/fd");
  if (fds == NULL) return -1;
  int found = -1;
  struct dirent* e;
  while (found < 0 && (e = readdir(fds)) != NULL) {
    const int fd = atoi(e->d_name);
    struct stat st;
    if (e->d_name[0] == '.' || fd == dirfd(fds) || fstat(fd, &st) != 0) continue;
    const int flags = fcntl(fd, F_GETFL);
    if (st.st_dev == named.st_dev && st.st_ino == named.st_ino && flags >= 0 && !(flags & O_PATH)) {
      found = fd;
    }
  }
  closedir(fds);
  return found;
}

// EBUSY, told on standard error, where a file of `op` is open here.
static int Refused(const char* op, int from_dir, const char* from, int to_dir, const char* to) {
  int fd = OpenOn(op, from_dir, from);
  const char* path = from;
  if (fd < 0 && to != NULL) {
    fd = OpenOn(op, to_dir, to);
    path = to;
  }
  if (fd < 0) return 0;
  fprintf(stderr, "openguard: %s of %s refused: descriptor %d is open on it\n", op, path, fd);
  errno = EBUSY;
  return 1;
}

int rename(const char* from, const char* to) {
  if (Refused("rename", AT_FDCWD, from, AT_FDCWD, to)) return -1;
  int (*next)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  return next(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  if (Refused("rename", from_dir, from, to_dir, to)) return -1;
  int (*next)(int, const char*, int, const char*) =
      (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  return next(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  if (Refused("rename", from_dir, from, to_dir, to)) return -1;
  int (*next)(int, const char*, int, const char*, unsigned int) =
      (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  return next(from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) {
  if (Refused("removal", AT_FDCWD, path, AT_FDCWD, NULL)) return -1;
  int (*next)(const char*) = (int (*)(const char*))dlsym(RTLD_NEXT, "unlink");
  return next(path);
}

int unlinkat(int dir, const char* path, int flags) {
  if (Refused("removal", dir, path, AT_FDCWD, NULL)) return -1;
  int (*next)(int, const char*, int) = (int (*)(int, const char*, int))dlsym(RTLD_NEXT, "unlinkat");
  return next(dir, path, flags);
}
