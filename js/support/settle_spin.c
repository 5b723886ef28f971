// Loaded by LD_PRELOAD in cancel_storage.test.js only, into the host and
// every process it starts:
// - no process can open a thread's list of children in /proc
//   (/proc/.../task/<tid>/children: ENOENT), as on a kernel built without
//   that list;
// - the job program started to settle what a job process left (its
//   argument "--settle=<pid>") first spends SETTLE_SPIN_MS on the
//   processor, as a settling that takes its time but moves, and appends
//   its id to SETTLE_SPIN_MARK as it begins.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static int Refused(const char* path) {
  if (path == NULL || strncmp(path, "/proc/", 6) != 0 || strstr(path, "/task/") == NULL) return 0;
  const size_t n = strlen(path);
  return n >= 9 && strcmp(path + n - 9, "/children") == 0;
}

static mode_t ModeOf(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
}

// Opens through the real `name`, which takes a folder first where `at`.
static int Open(const char* name, int at, int dir, const char* path, int flags, mode_t mode) {
  if (Refused(path)) {
    errno = ENOENT;
    return -1;
  }
  void* real = dlsym(RTLD_NEXT, name);
  if (at) return ((int (*)(int, const char*, int, ...))real)(dir, path, flags, mode);
  return ((int (*)(const char*, int, ...))real)(path, flags, mode);
}

// The mode argument an open passes on, read in the wrapper's own frame.
#define OPEN_WITH_MODE(call)                 \
  va_list args;                              \
  va_start(args, flags);                     \
  const mode_t mode = ModeOf(flags, args);   \
  va_end(args);                              \
  return call

int open(const char* path, int flags, ...) { OPEN_WITH_MODE(Open("open", 0, -1, path, flags, mode)); }
int open64(const char* path, int flags, ...) { OPEN_WITH_MODE(Open("open64", 0, -1, path, flags, mode)); }
int openat(int dir, const char* path, int flags, ...) {
  OPEN_WITH_MODE(Open("openat", 1, dir, path, flags, mode));
}
int openat64(int dir, const char* path, int flags, ...) {
  OPEN_WITH_MODE(Open("openat64", 1, dir, path, flags, mode));
}

__attribute__((constructor)) static void Spin(void) {
  const char* spin = getenv("SETTLE_SPIN_MS");
  if (spin == NULL) return;
  char arguments[4096] = {0};
  FILE* file = fopen("/proc/self/cmdline", "r");
  if (file == NULL) return;
  const size_t got = fread(arguments, 1, sizeof(arguments) - 1, file);
  fclose(file);
  const size_t first = strnlen(arguments, got);
  if (first + 1 >= got || strncmp(arguments + first + 1, "--settle=", 9) != 0) return;
  const char* mark = getenv("SETTLE_SPIN_MARK");
  FILE* out = mark ? fopen(mark, "a") : NULL;
  if (out != NULL) {
    fprintf(out, "%d\n", (int)getpid());
    fclose(out);
  }
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const long ms = atol(spin);
  do {
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < ms);
}
