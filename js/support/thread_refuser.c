// Loaded by LD_PRELOAD in the Node tests only: a process of a chosen
// program is refused new threads from a chosen one on, as a task limit
// reached midway would refuse them (pthread_create fails with EAGAIN, and
// std::thread throws std::system_error). Settings:
//   REFUSE_THREADS_IN    the program's file name ("dioptra_lathe_job")
//   REFUSE_THREADS_FROM  n: that process's nth thread start (counted from 1)
//                        and every later one are refused
//   REFUSE_THREADS_MARK  a file that gets "<pid>\t<n>\n" for each refusal
// A process of another program, or without these, is left alone.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static long refuse_from;
static long starts;
static const char* mark_file;

__attribute__((constructor)) static void Setup(void) {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  const char* in = getenv("REFUSE_THREADS_IN");
  const char* from = getenv("REFUSE_THREADS_FROM");
  if (n <= 0 || in == NULL || from == NULL) return;
  exe[n] = '\0';
  const char* base = strrchr(exe, '/');
  if (strcmp(base ? base + 1 : exe, in) != 0) return;
  refuse_from = strtol(from, NULL, 10);
  mark_file = getenv("REFUSE_THREADS_MARK");
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*), void* argument) {
  static int (*real)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  if (real == NULL) real = (int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*))dlsym(RTLD_NEXT, "pthread_create");
  const long n = __atomic_add_fetch(&starts, 1, __ATOMIC_SEQ_CST);
  if (refuse_from <= 0 || n < refuse_from) return real(thread, attributes, body, argument);
  if (mark_file != NULL) {
    char line[64];
    snprintf(line, sizeof(line), "%d\t%ld\n", (int)getpid(), n);
    const int fd = (int)syscall(SYS_openat, AT_FDCWD, mark_file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
      syscall(SYS_write, fd, line, strlen(line));
      syscall(SYS_close, fd);
    }
  }
  return EAGAIN;
}
