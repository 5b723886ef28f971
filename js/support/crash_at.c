// Loaded by LD_PRELOAD in the Node tests only: stops a process at the entry
// of a chosen call on a chosen file, as a crash or a power cut would find
// it there, and traces the calls that change files. Every process that
// loads it (the host, the job process) follows the same settings:
//   CRASH_ROOTS  folders, one a line: only calls on paths under them count
//   CRASH_TRACE  a file that gets one line per such call:
//                "<program>\t<pid>\t<kind>\t<path>" (a rename's path is
//                "<from> -> <to>")
//   CRASH_AT     "<program>\t<kind>\t<nth>\t<regex>[\thalf]": the nth call
//                of that kind, in a process running <program> ("*": any),
//                whose path
//                matches the extended regular expression; the process
//                writes its id (as the first process namespace numbers it:
//                /proc is that namespace's) and what it met to CRASH_MARK
//                and stops
//                itself (SIGSTOP) before the call is made. "half": a write
//                is made with its first half first, as a cut write leaves.
//   CRASH_ONCE   set: only the first process to meet its stop stops (it
//                makes CRASH_MARK); the others go on, such as a process
//                the host starts to settle what the stopped one left.
// Kinds: create (an open that may create), write, sync, rename, unlink,
// link, truncate, reserve (fallocate). Paths are absolute, a descriptor's
// as the kernel names it, a path relative to a folder's descriptor joined
// to that folder's; "/proc/self/fd/N/..." is read as the folder N names.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <regex.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include "resolved_path.h"

static char program[64];
static const char* roots;
static const char* trace_file;
static const char* mark_file;
static char at_program[64];
static char at_kind[16];
static long at_nth;
static int at_half;
static int once;
static regex_t at_regex;
static int armed;
static long matches;
static int fired;

__attribute__((constructor)) static void Setup(void) {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n > 0) {
    exe[n] = '\0';
    const char* base = strrchr(exe, '/');
    snprintf(program, sizeof(program), "%s", base ? base + 1 : exe);
  }
  roots = getenv("CRASH_ROOTS");
  trace_file = getenv("CRASH_TRACE");
  mark_file = getenv("CRASH_MARK");
  once = getenv("CRASH_ONCE") != NULL;
  const char* at = getenv("CRASH_AT");
  if (at == NULL || roots == NULL) return;
  char copy[4096];
  snprintf(copy, sizeof(copy), "%s", at);
  char* fields[5] = {0};
  int count = 0;
  for (char* save = NULL, *f = strtok_r(copy, "\t", &save); f && count < 5; f = strtok_r(NULL, "\t", &save)) {
    fields[count++] = f;
  }
  if (count < 4) return;
  snprintf(at_program, sizeof(at_program), "%s", fields[0]);
  snprintf(at_kind, sizeof(at_kind), "%s", fields[1]);
  at_nth = strtol(fields[2], NULL, 10);
  at_half = count == 5 && strcmp(fields[4], "half") == 0;
  armed = regcomp(&at_regex, fields[3], REG_EXTENDED | REG_NOSUB) == 0 && (strcmp(at_program, "*") == 0 || strcmp(program, at_program) == 0);
}

// Whether `path` lies under one of the roots.
static int Watched(const char* path) {
  if (roots == NULL || path[0] != '/') return 0;
  for (const char* r = roots; *r;) {
    const char* end = strchr(r, '\n');
    const size_t len = end ? (size_t)(end - r) : strlen(r);
    if (len > 0 && strncmp(path, r, len) == 0 && (path[len] == '/' || path[len] == '\0')) return 1;
    if (!end) break;
    r = end + 1;
  }
  return 0;
}

static void Append(const char* file, const char* line) {
  const int fd = (int)syscall(SYS_openat, AT_FDCWD, file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  syscall(SYS_write, fd, line, strlen(line));
  syscall(SYS_close, fd);
}

// Whether this process is the first of the run to stop: it made the mark.
static int Claim(void) {
  if (mark_file == NULL) return 0;
  const int fd = (int)syscall(SYS_openat, AT_FDCWD, mark_file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return 0;
  syscall(SYS_close, fd);
  return 1;
}

// Traces the call on `path` (watched: under a root); true when the process
// is to stop before it.
static int Meet(const char* kind, const char* path, int watched) {
  if (!watched) return 0;
  char line[2 * PATH_MAX + 128];
  snprintf(line, sizeof(line), "%s\t%d\t%s\t%s\n", program, (int)getpid(), kind, path);
  if (trace_file) Append(trace_file, line);
  if (!armed || strcmp(kind, at_kind) != 0 || regexec(&at_regex, path, 0, NULL, 0) != 0) return 0;
  if (__atomic_add_fetch(&matches, 1, __ATOMIC_SEQ_CST) != at_nth) return 0;
  if (__atomic_exchange_n(&fired, 1, __ATOMIC_SEQ_CST)) return 0;
  return !once || Claim();
}

static void Stop(const char* kind, const char* path) {
  char self[32] = {0};
  if (readlink("/proc/self", self, sizeof(self) - 1) <= 0) snprintf(self, sizeof(self), "%d", (int)getpid());
  char line[2 * PATH_MAX + 128];
  snprintf(line, sizeof(line), "%s\t%s\t%s\n", self, kind, path);
  if (mark_file) Append(mark_file, line);
  // Every thread of the process; sent to this thread, which then stops
  // before it returns (a signal to the process may be taken by another
  // thread while this one goes on with the call). The test kills it there,
  // or lets it go on (SIGCONT) with the call.
  syscall(SYS_tgkill, getpid(), (pid_t)syscall(SYS_gettid), SIGSTOP);
}

#define NEXT(name)                                    \
  static __typeof__(&name) next_##name;               \
  if (!next_##name) next_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

static void MeetPath(const char* kind, int dir, const char* name) {
  char path[PATH_MAX];
  Resolve(dir, name, path);
  if (Meet(kind, path, Watched(path))) Stop(kind, path);
}

static void MeetFd(const char* kind, int fd) {
  char path[PATH_MAX];
  FolderOfFd(fd, path);
  if (Meet(kind, path, Watched(path))) Stop(kind, path);
}

// Watched when either end lies under a root.
static void MeetTwo(const char* kind, int from_dir, const char* from, int to_dir, const char* to) {
  char a[PATH_MAX], b[PATH_MAX], both[2 * PATH_MAX + 8];
  Resolve(from_dir, from, a);
  Resolve(to_dir, to, b);
  snprintf(both, sizeof(both), "%s -> %s", a, b);
  if (Meet(kind, both, Watched(a) || Watched(b))) Stop(kind, both);
}

static mode_t ModeOf(int flags, va_list args) {
  return (flags & (O_CREAT | __O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  if (flags & O_CREAT) MeetPath("create", AT_FDCWD, path);
  NEXT(open);
  return next_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  if (flags & O_CREAT) MeetPath("create", AT_FDCWD, path);
  NEXT(open64);
  return next_open64(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  if (flags & O_CREAT) MeetPath("create", dir, path);
  NEXT(openat);
  return next_openat(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  if (flags & O_CREAT) MeetPath("create", dir, path);
  NEXT(openat64);
  return next_openat64(dir, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
  MeetPath("create", AT_FDCWD, path);
  NEXT(creat);
  return next_creat(path, mode);
}

// A write the stop cuts in half: its first half is written, then the
// process stops.
static int CutWrite(int fd, const void* data, size_t size, off_t offset, int positioned) {
  if (!at_half || strcmp(at_kind, "write") != 0) return 0;
  char path[PATH_MAX];
  FolderOfFd(fd, path);
  if (!Meet("write", path, Watched(path))) return 0;
  if (size > 1) {
    if (positioned) {
      syscall(SYS_pwrite64, fd, data, size / 2, offset);
    } else {
      syscall(SYS_write, fd, data, size / 2);
    }
    syscall(SYS_fsync, fd);
  }
  Stop("write", path);
  return 1;
}

ssize_t write(int fd, const void* data, size_t size) {
  if (!CutWrite(fd, data, size, 0, 0)) MeetFd("write", fd);
  NEXT(write);
  return next_write(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  if (!CutWrite(fd, data, size, offset, 1)) MeetFd("write", fd);
  NEXT(pwrite);
  return next_pwrite(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  if (!CutWrite(fd, data, size, offset, 1)) MeetFd("write", fd);
  NEXT(pwrite64);
  return next_pwrite64(fd, data, size, offset);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  MeetFd("write", fd);
  NEXT(writev);
  return next_writev(fd, iov, count);
}

int fsync(int fd) {
  MeetFd("sync", fd);
  NEXT(fsync);
  return next_fsync(fd);
}

int fdatasync(int fd) {
  MeetFd("sync", fd);
  NEXT(fdatasync);
  return next_fdatasync(fd);
}

int rename(const char* from, const char* to) {
  MeetTwo("rename", AT_FDCWD, from, AT_FDCWD, to);
  NEXT(rename);
  return next_rename(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  MeetTwo("rename", from_dir, from, to_dir, to);
  NEXT(renameat);
  return next_renameat(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  MeetTwo("rename", from_dir, from, to_dir, to);
  NEXT(renameat2);
  return next_renameat2(from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) {
  MeetTwo("link", AT_FDCWD, from, AT_FDCWD, to);
  NEXT(link);
  return next_link(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  MeetTwo("link", from_dir, from, to_dir, to);
  NEXT(linkat);
  return next_linkat(from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) {
  MeetPath("unlink", AT_FDCWD, path);
  NEXT(unlink);
  return next_unlink(path);
}

int unlinkat(int dir, const char* path, int flags) {
  if (!(flags & AT_REMOVEDIR)) MeetPath("unlink", dir, path);
  NEXT(unlinkat);
  return next_unlinkat(dir, path, flags);
}

int ftruncate(int fd, off_t length) {
  MeetFd("truncate", fd);
  NEXT(ftruncate);
  return next_ftruncate(fd, length);
}

int ftruncate64(int fd, off_t length) {
  MeetFd("truncate", fd);
  NEXT(ftruncate64);
  return next_ftruncate64(fd, length);
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  MeetFd("reserve", fd);
  NEXT(fallocate);
  return next_fallocate(fd, mode, offset, length);
}

int fallocate64(int fd, int mode, off_t offset, off_t length) {
  MeetFd("reserve", fd);
  NEXT(fallocate64);
  return next_fallocate64(fd, mode, offset, length);
}
