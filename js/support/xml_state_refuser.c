// Loaded by LD_PRELOAD in the Node tests only: in a process of a chosen
// program, each thread's first allocation of libxml2's per-thread state
// fails, as an allocation may fail under memory pressure (libxml2 makes
// that state with calloc inside xmlGetGlobalState). Settings:
//   REFUSE_XML_STATE_IN    the program's file name ("node", "dioptra_lathe_job")
//   REFUSE_XML_STATE_MARK  a file that gets "<pid>\n" for each refusal
// A process of another program, or without these, is left alone.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

extern void* __libc_calloc(size_t, size_t);

static int active;
static const char* mark_file;
static __thread int busy;
static __thread int refused;

__attribute__((constructor)) static void Setup(void) {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  const char* in = getenv("REFUSE_XML_STATE_IN");
  if (n <= 0 || in == NULL) return;
  exe[n] = '\0';
  const char* base = strrchr(exe, '/');
  if (strcmp(base ? base + 1 : exe, in) != 0) return;
  mark_file = getenv("REFUSE_XML_STATE_MARK");
  active = 1;
}

void* calloc(size_t count, size_t size) {
  void* caller = __builtin_return_address(0);
  if (!active || busy || refused) return __libc_calloc(count, size);
  busy = 1;
  Dl_info info;
  const int state = dladdr(caller, &info) != 0 && info.dli_sname != NULL &&
                    strcmp(info.dli_sname, "xmlGetGlobalState") == 0;
  busy = 0;
  if (!state) return __libc_calloc(count, size);
  refused = 1;
  if (mark_file != NULL) {
    char line[32];
    snprintf(line, sizeof(line), "%d\n", (int)getpid());
    const int fd = (int)syscall(SYS_openat, AT_FDCWD, mark_file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
      syscall(SYS_write, fd, line, strlen(line));
      syscall(SYS_close, fd);
    }
  }
  errno = ENOMEM;
  return NULL;
}
