// Loaded by LD_PRELOAD in output_files.test.js only: a file system that
// refuses to rename, as network, cloud and FUSE mounts may. Every rename
// whose source or destination path holds "norename" fails with EXDEV; the
// others go to the C library.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

static const char kMark[] = "norename";

static int Refused(const char* from, const char* to) {
  return (from != NULL && strstr(from, kMark) != NULL) || (to != NULL && strstr(to, kMark) != NULL);
}

int rename(const char* from, const char* to) {
  if (Refused(from, to)) {
    errno = EXDEV;
    return -1;
  }
  int (*next)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  return next(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  if (Refused(from, to)) {
    errno = EXDEV;
    return -1;
  }
  int (*next)(int, const char*, int, const char*) =
      (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  return next(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  if (Refused(from, to)) {
    errno = EXDEV;
    return -1;
  }
  int (*next)(int, const char*, int, const char*, unsigned int) =
      (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  return next(from_dir, from, to_dir, to, flags);
}
