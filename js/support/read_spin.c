// Loaded by LD_PRELOAD in the Node tests only: a file whose reader loops
// for ever on the processor, as a parser or a decoder that loops on a file
// does, reading nothing more. Every process that loads it (the host, the
// job process) follows the same settings:
//   READ_SPIN        a text: a process that reads (read, pread, readv) from
//                    a descriptor it opened (open, fopen) on a path holding
//                    it appends
//                    "<program>\t<pid>\t<path>\n" to READ_SPIN_MARK, then
//                    spins on the processor until it is killed
//   READ_SPIN_MARK   that file
// Everything else goes to the C library.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include "open_mode.h"

#define MAX_FDS 4096
// The path each marked descriptor was opened on; null for the others.
static char* marked[MAX_FDS];

static void Note(int fd, const char* path) {
  if (fd < 0 || fd >= MAX_FDS) return;
  free(marked[fd]);
  marked[fd] = NULL;
  const char* spin = getenv("READ_SPIN");
  if (path != NULL && spin != NULL && *spin != '\0' && strstr(path, spin) != NULL) {
    marked[fd] = strdup(path);
  }
}

static void SpinOn(int fd) {
  if (fd < 0 || fd >= MAX_FDS || marked[fd] == NULL) return;
  const char* mark = getenv("READ_SPIN_MARK");
  if (mark != NULL) {
    static int (*real_open)(const char*, int, ...) = NULL;
    if (real_open == NULL) real_open = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    const int out = real_open(mark, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (out >= 0) {
      dprintf(out, "%s\t%d\t%s\n", program_invocation_short_name, (int)getpid(), marked[fd]);
      close(out);
    }
  }
  for (volatile unsigned long n = 0;; ++n) {
  }
}

#define OPEN(name, ...)                                                       \
  static int (*real)() = NULL;                                                \
  if (real == NULL) real = (int (*)())dlsym(RTLD_NEXT, name);                 \
  const int fd = real(__VA_ARGS__);                                           \
  Note(fd, path);                                                             \
  return fd

int open(const char* path, int flags, ...) {
  MODE_ARG(flags);
  OPEN("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  MODE_ARG(flags);
  OPEN("open64", path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  MODE_ARG(flags);
  OPEN("openat", dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  MODE_ARG(flags);
  OPEN("openat64", dir, path, flags, mode);
}

// A C++ stream opens its file with fopen, and reads it with read().
FILE* fopen(const char* path, const char* how) {
  static FILE* (*real)(const char*, const char*) = NULL;
  if (real == NULL) real = (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, "fopen");
  FILE* file = real(path, how);
  if (file != NULL) Note(fileno(file), path);
  return file;
}

FILE* fopen64(const char* path, const char* how) {
  static FILE* (*real)(const char*, const char*) = NULL;
  if (real == NULL) real = (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, "fopen64");
  FILE* file = real(path, how);
  if (file != NULL) Note(fileno(file), path);
  return file;
}

ssize_t read(int fd, void* buffer, size_t size) {
  SpinOn(fd);
  static ssize_t (*real)(int, void*, size_t) = NULL;
  if (real == NULL) real = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
  return real(fd, buffer, size);
}

ssize_t pread(int fd, void* buffer, size_t size, off_t at) {
  SpinOn(fd);
  static ssize_t (*real)(int, void*, size_t, off_t) = NULL;
  if (real == NULL) real = (ssize_t(*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread");
  return real(fd, buffer, size, at);
}

ssize_t pread64(int fd, void* buffer, size_t size, off64_t at) {
  SpinOn(fd);
  static ssize_t (*real)(int, void*, size_t, off64_t) = NULL;
  if (real == NULL) real = (ssize_t(*)(int, void*, size_t, off64_t))dlsym(RTLD_NEXT, "pread64");
  return real(fd, buffer, size, at);
}

ssize_t readv(int fd, const struct iovec* vectors, int count) {
  SpinOn(fd);
  static ssize_t (*real)(int, const struct iovec*, int) = NULL;
  if (real == NULL) real = (ssize_t(*)(int, const struct iovec*, int))dlsym(RTLD_NEXT, "readv");
  return real(fd, vectors, count);
}
