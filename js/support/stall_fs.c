// Built and mounted by the tests of storage that stops answering: a share
// that stops answering, as an NFS hard mount or an SMB share does. A FUSE file system
// that passes every call through to a backing folder, except while the
// control file exists (each call waits at most a minute):
// - holding "all", every operation of every process waits, as on a server
//   that stopped answering;
// - holding "calls", every operation but a close (flush, release) waits: a
//   process killed there exits, as on an NFS or SMB share whose waits a
//   kill ends, and the next process to reach the share waits;
// - holding "slow", each open and read of a file answers 60 ms late, the
//   rest at once (as from a client's cache): a network home over a slow
//   link, or on a loaded server;
// - holding "log", every operation answers at once and is told, one line
//   each ("OPERATION PATH THREAD", the calling thread's name), in the file
//   named as the control file with ".log" added: what a program asks of a
//   network home, where each request costs a round trip;
// - otherwise a flush (the close of a file) by a job process waits. The
//   kernel waits for a flush whatever signal the closing process gets,
//   SIGKILL included. Other processes' closes pass.
// Once this program has read a call, the kernel waits for its answer: a
// process killed meanwhile stays in the kernel until the call ends.
//   stall_fs BACKING CONTROL MOUNTPOINT [fuse options]
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static char backing[PATH_MAX];
static char control[PATH_MAX];
static char log_file[PATH_MAX + 8];

// What the control file asks for: one of these, 0 where it is absent.
enum { kCloses = 1, kAll = 2, kCalls = 4, kSlow = 8, kLog = 16 };
static int Asked(void) {
  FILE* file = fopen(control, "r");
  if (file == NULL) return 0;
  char mode[8] = {0};
  const size_t got = fread(mode, 1, 5, file);
  fclose(file);
  if (got >= 3 && memcmp(mode, "all", 3) == 0) return kAll;
  if (got == 5 && memcmp(mode, "calls", 5) == 0) return kCalls;
  if (got >= 4 && memcmp(mode, "slow", 4) == 0) return kSlow;
  if (got >= 3 && memcmp(mode, "log", 3) == 0) return kLog;
  return kCloses;
}

// Waits while one of `modes` is asked for, for at most a minute.
static void StallWhileAsked(int modes) {
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (Asked() & modes) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec > 60) break;
    usleep(50000);
  }
}

// Tells the operation `operation` on `path` (NULL: by an open file) when
// asked to, naming the calling thread.
static void Note(const char* operation, const char* path) {
  if (Asked() != kLog) return;
  char name[64];
  char thread[32] = "?";
  snprintf(name, sizeof(name), "/proc/%d/comm", (int)fuse_get_context()->pid);
  FILE* comm = fopen(name, "r");
  if (comm != NULL) {
    if (fgets(thread, sizeof(thread), comm) != NULL) thread[strcspn(thread, "\n")] = '\0';
    fclose(comm);
  }
  char line[PATH_MAX + 128];
  const int n =
      snprintf(line, sizeof(line), "%s %s %s\n", operation, path != NULL ? path : "-", thread);
  // One write per line through O_APPEND: lines of threads at once stay whole.
  const int fd = open(log_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const ssize_t wrote = write(fd, line, n < (int)sizeof(line) ? (size_t)n : sizeof(line) - 1);
  (void)wrote;
  close(fd);
}

#define NOTE(path) Note(__func__, path)

static void AnswerLateWhenSlow(void) {
  if (Asked() == kSlow) usleep(60000);
}

static void Real(char* out, const char* path) {
  StallWhileAsked(kAll | kCalls);
  snprintf(out, PATH_MAX, "%s%s", backing, path);
}

#define REAL(name, path) \
  char name[PATH_MAX];   \
  Real(name, path)

// The calls that go by an open file's descriptor.
#define STALL_IF_ALL() StallWhileAsked(kAll | kCalls)

static void* Init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  (void)conn;
  cfg->use_ino = 1;
  cfg->attr_timeout = 0;
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  // Calls on an open file go by its descriptor, not its path: otherwise
  // the library holds the path while the flush stalls, and an unlink or
  // rename of that name waits with it.
  cfg->nullpath_ok = 1;
  return NULL;
}

static int GetAttr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  NOTE(path);
  STALL_IF_ALL();
  if (fi != NULL) return fstat((int)fi->fh, st) == 0 ? 0 : -errno;
  REAL(real, path);
  return lstat(real, st) == 0 ? 0 : -errno;
}

static int OpenDir(const char* path, struct fuse_file_info* fi) {
  NOTE(path);
  REAL(real, path);
  DIR* dir = opendir(real);
  if (dir == NULL) return -errno;
  fi->fh = (uint64_t)(uintptr_t)dir;
  return 0;
}

static int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset,
                   struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  NOTE(path);
  STALL_IF_ALL();
  (void)path, (void)offset, (void)flags;
  DIR* dir = (DIR*)(uintptr_t)fi->fh;
  rewinddir(dir);
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    struct stat st = {0};
    st.st_ino = entry->d_ino;
    st.st_mode = (mode_t)entry->d_type << 12;
    if (fill(buf, entry->d_name, &st, 0, 0)) break;
  }
  return 0;
}

static int ReleaseDir(const char* path, struct fuse_file_info* fi) {
  NOTE(path);
  StallWhileAsked(kAll);
  (void)path;
  closedir((DIR*)(uintptr_t)fi->fh);
  return 0;
}

static int Open(const char* path, struct fuse_file_info* fi) {
  NOTE(path);
  AnswerLateWhenSlow();
  REAL(real, path);
  const int fd = open(real, fi->flags);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  return 0;
}

static int Create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  NOTE(path);
  REAL(real, path);
  const int fd = open(real, fi->flags, mode);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  return 0;
}

static int Read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  NOTE(path);
  AnswerLateWhenSlow();
  STALL_IF_ALL();
  (void)path;
  const ssize_t n = pread((int)fi->fh, buf, size, offset);
  return n < 0 ? -errno : (int)n;
}

static int Write(const char* path, const char* buf, size_t size, off_t offset,
                 struct fuse_file_info* fi) {
  NOTE(path);
  STALL_IF_ALL();
  (void)path;
  const ssize_t n = pwrite((int)fi->fh, buf, size, offset);
  return n < 0 ? -errno : (int)n;
}

// The calling thread belongs to a job process ("dioptra_lathe_job", its name
// cut to 15 characters).
static int ByJobProcess(pid_t tid) {
  char name[64];
  char line[256];
  int tgid = -1;
  snprintf(name, sizeof(name), "/proc/%d/status", (int)tid);
  FILE* status = fopen(name, "r");
  if (status == NULL) return 0;
  while (fgets(line, sizeof(line), status) != NULL) {
    if (sscanf(line, "Tgid: %d", &tgid) == 1) break;
  }
  fclose(status);
  snprintf(name, sizeof(name), "/proc/%d/comm", tgid);
  FILE* comm = fopen(name, "r");
  if (comm == NULL) return 0;
  const int job = fgets(line, sizeof(line), comm) != NULL && strcmp(line, "dioptra_lathe_j\n") == 0;
  fclose(comm);
  return job;
}

static int Flush(const char* path, struct fuse_file_info* fi) {
  NOTE(path);
  (void)path, (void)fi;
  StallWhileAsked(kAll);
  if (ByJobProcess(fuse_get_context()->pid)) StallWhileAsked(kCloses);
  return 0;
}

static int Release(const char* path, struct fuse_file_info* fi) {
  NOTE(path);
  StallWhileAsked(kAll);
  (void)path;
  close((int)fi->fh);
  return 0;
}

static int Fsync(const char* path, int datasync, struct fuse_file_info* fi) {
  NOTE(path);
  STALL_IF_ALL();
  (void)path;
  const int r = datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh);
  return r == 0 ? 0 : -errno;
}

static int Truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  NOTE(path);
  STALL_IF_ALL();
  if (fi != NULL) return ftruncate((int)fi->fh, size) == 0 ? 0 : -errno;
  REAL(real, path);
  return truncate(real, size) == 0 ? 0 : -errno;
}

static int Chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  NOTE(path);
  STALL_IF_ALL();
  if (fi != NULL) return fchmod((int)fi->fh, mode) == 0 ? 0 : -errno;
  REAL(real, path);
  return chmod(real, mode) == 0 ? 0 : -errno;
}

static int Chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  NOTE(path);
  STALL_IF_ALL();
  if (fi != NULL) return fchown((int)fi->fh, uid, gid) == 0 ? 0 : -errno;
  REAL(real, path);
  return lchown(real, uid, gid) == 0 ? 0 : -errno;
}

static int Utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
  NOTE(path);
  STALL_IF_ALL();
  if (fi != NULL) return futimens((int)fi->fh, tv) == 0 ? 0 : -errno;
  REAL(real, path);
  return utimensat(AT_FDCWD, real, tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

static int Unlink(const char* path) {
  NOTE(path);
  REAL(real, path);
  return unlink(real) == 0 ? 0 : -errno;
}

static int Rename(const char* from, const char* to, unsigned int flags) {
  NOTE(from);
  REAL(real_from, from);
  REAL(real_to, to);
  return renameat2(AT_FDCWD, real_from, AT_FDCWD, real_to, flags) == 0 ? 0 : -errno;
}

static int Link(const char* from, const char* to) {
  NOTE(from);
  REAL(real_from, from);
  REAL(real_to, to);
  return link(real_from, real_to) == 0 ? 0 : -errno;
}

static int Mkdir(const char* path, mode_t mode) {
  NOTE(path);
  REAL(real, path);
  return mkdir(real, mode) == 0 ? 0 : -errno;
}

static int Rmdir(const char* path) {
  NOTE(path);
  REAL(real, path);
  return rmdir(real) == 0 ? 0 : -errno;
}

static int StatFs(const char* path, struct statvfs* st) {
  NOTE(path);
  REAL(real, path);
  return statvfs(real, st) == 0 ? 0 : -errno;
}

static const struct fuse_operations kOperations = {
    .getattr = GetAttr,
    .mkdir = Mkdir,
    .unlink = Unlink,
    .rmdir = Rmdir,
    .rename = Rename,
    .link = Link,
    .chmod = Chmod,
    .chown = Chown,
    .truncate = Truncate,
    .open = Open,
    .read = Read,
    .write = Write,
    .statfs = StatFs,
    .flush = Flush,
    .release = Release,
    .fsync = Fsync,
    .opendir = OpenDir,
    .readdir = ReadDir,
    .releasedir = ReleaseDir,
    .init = Init,
    .create = Create,
    .utimens = Utimens,
};

int main(int argc, char* argv[]) {
  if (argc < 4 || realpath(argv[1], backing) == NULL) {
    fprintf(stderr, "usage: stall_fs BACKING CONTROL MOUNTPOINT [fuse options]\n");
    return 2;
  }
  snprintf(control, sizeof(control), "%s", argv[2]);
  snprintf(log_file, sizeof(log_file), "%s.log", control);
  // The library's arguments: the program, the mount point, the options
  // given, and the mount's source naming the backing folder, as
  // passthrough file systems name theirs (it tells this share from another
  // at the mount point).
  static char fsname[PATH_MAX + 16];
  snprintf(fsname, sizeof(fsname), "fsname=%s", backing);
  char* args[64];
  int count = 0;
  args[count++] = argv[0];
  for (int i = 3; i < argc && count < 61; ++i) args[count++] = argv[i];
  args[count++] = "-o";
  args[count++] = fsname;
  return fuse_main(count, args, &kOperations, NULL);
}
