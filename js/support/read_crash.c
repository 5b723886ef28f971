// Loaded by LD_PRELOAD in the Node tests only: a file that crashes whatever
// process opens it, as a file that crashes a parser or a decoder does, and
// a trace of which process opens which file. Every process that loads it
// (the host, the job process) follows the same settings:
//   READ_CRASH        a text: a process that opens a path holding it dies
//                     by SIGSEGV at the open
//   READ_TRACE        a file that gets one line "<program>\t<pid>\t<path>"
//                     for each open of a path holding READ_TRACE_MARK
//   READ_TRACE_MARK   the text those paths hold
//   READ_HALT         "<text>\t<when>\t<KILL|STOP|SEGV>": a job process
//                     (dioptra_lathe_job) ends, stops or crashes itself by
//                     that signal, as the kernel's out-of-memory killer, a
//                     debugger or a fault would: <when> "call" as it
//                     receives a call
//                     whose request holds <text> (before it answers it),
//                     "open" as it opens a path holding <text> (after), the
//                     crash above then never reached
// The opens and receives themselves go to the C library.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "open_mode.h"

// READ_HALT's signal where `when` is its moment and `data` holds its text,
// in a job process; else nothing.
static void Halt(const char* when, const void* data, size_t size) {
  const char* halt = getenv("READ_HALT");
  if (halt == NULL || strcmp(program_invocation_short_name, "dioptra_lathe_job") != 0) return;
  char copy[512];
  snprintf(copy, sizeof(copy), "%s", halt);
  char* save = NULL;
  const char* text = strtok_r(copy, "\t", &save);
  const char* at = strtok_r(NULL, "\t", &save);
  const char* signal_name = strtok_r(NULL, "\t", &save);
  if (text == NULL || at == NULL || signal_name == NULL || strcmp(at, when) != 0) return;
  if (memmem(data, size, text, strlen(text)) == NULL) return;
  if (strcmp(signal_name, "SEGV") == 0) {
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
  }
  raise(strcmp(signal_name, "STOP") == 0 ? SIGSTOP : SIGKILL);
}

static void Judge(const char* path) {
  if (path == NULL) return;
  const int saved = errno;
  Halt("open", path, strlen(path));
  const char* mark = getenv("READ_TRACE_MARK");
  const char* trace = getenv("READ_TRACE");
  if (mark != NULL && *mark != '\0' && trace != NULL && strstr(path, mark) != NULL) {
    static int (*real_open)(const char*, int, ...) = NULL;
    if (real_open == NULL) real_open = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    const int fd = real_open(trace, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
      dprintf(fd, "%s\t%d\t%s\n", program_invocation_short_name, (int)getpid(), path);
      close(fd);
    }
  }
  const char* crash = getenv("READ_CRASH");
  if (crash != NULL && *crash != '\0' && strstr(path, crash) != NULL) {
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
  }
  errno = saved;
}

int open(const char* path, int flags, ...) {
  MODE_ARG(flags);
  Judge(path);
  static int (*real)(const char*, int, ...) = NULL;
  if (real == NULL) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  MODE_ARG(flags);
  Judge(path);
  static int (*real)(const char*, int, ...) = NULL;
  if (real == NULL) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open64");
  return real(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  MODE_ARG(flags);
  Judge(path);
  static int (*real)(int, const char*, int, ...) = NULL;
  if (real == NULL) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
  return real(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  MODE_ARG(flags);
  Judge(path);
  static int (*real)(int, const char*, int, ...) = NULL;
  if (real == NULL) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat64");
  return real(dir, path, flags, mode);
}

int __open_2(const char* path, int flags) {
  Judge(path);
  static int (*real)(const char*, int) = NULL;
  if (real == NULL) real = (int (*)(const char*, int))dlsym(RTLD_NEXT, "__open_2");
  return real(path, flags);
}

int __open64_2(const char* path, int flags) {
  Judge(path);
  static int (*real)(const char*, int) = NULL;
  if (real == NULL) real = (int (*)(const char*, int))dlsym(RTLD_NEXT, "__open64_2");
  return real(path, flags);
}

FILE* fopen(const char* path, const char* mode) {
  Judge(path);
  static FILE* (*real)(const char*, const char*) = NULL;
  if (real == NULL) real = (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, "fopen");
  return real(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  Judge(path);
  static FILE* (*real)(const char*, const char*) = NULL;
  if (real == NULL) real = (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, "fopen64");
  return real(path, mode);
}

ssize_t recv(int fd, void* buffer, size_t size, int flags) {
  static ssize_t (*real)(int, void*, size_t, int) = NULL;
  if (real == NULL) real = (ssize_t(*)(int, void*, size_t, int))dlsym(RTLD_NEXT, "recv");
  const ssize_t got = real(fd, buffer, size, flags);
  if (got > 0) {
    const int saved = errno;
    Halt("call", buffer, (size_t)got);
    errno = saved;
  }
  return got;
}
