// The path a call reaches, for the LD_PRELOAD shims of the Node tests:
// a descriptor of a folder, an *at call's folder and "/proc/self/fd/N/..."
// are read as the folder they name, so that a shim judges the folder the
// engine really writes in, whichever way it names it.
#ifndef LATHE_TEST_RESOLVED_PATH_H_
#define LATHE_TEST_RESOLVED_PATH_H_

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// The folder the descriptor `fd` (AT_FDCWD: the working folder) names.
static void FolderOfFd(int fd, char* out) {
  out[0] = '\0';
  if (fd == AT_FDCWD) {
    if (getcwd(out, PATH_MAX) == NULL) out[0] = '\0';
    return;
  }
  char link[64];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, out, PATH_MAX - 1);
  out[n > 0 ? n : 0] = '\0';
}

// `name` from the folder `dir` as the absolute path it reaches.
static void Resolve(int dir, const char* name, char* out) {
  out[0] = '\0';
  if (name == NULL) return;
  static const char* const kHeld[] = {"/proc/self/fd/", "/proc/thread-self/fd/"};
  for (size_t i = 0; i < sizeof(kHeld) / sizeof(kHeld[0]); ++i) {
    const size_t len = strlen(kHeld[i]);
    if (strncmp(name, kHeld[i], len) != 0) continue;
    char* end = NULL;
    const long fd = strtol(name + len, &end, 10);
    if (end == name + len) break;
    char folder[PATH_MAX];
    FolderOfFd((int)fd, folder);
    snprintf(out, PATH_MAX, "%s%s", folder, end);
    return;
  }
  if (name[0] == '/') {
    snprintf(out, PATH_MAX, "%s", name);
    return;
  }
  char folder[PATH_MAX];
  FolderOfFd(dir, folder);
  snprintf(out, PATH_MAX, "%s/%s", folder, name);
}

#endif  // LATHE_TEST_RESOLVED_PATH_H_
