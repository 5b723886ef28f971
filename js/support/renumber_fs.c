// Built and mounted by remounts.test.js only: a FUSE file system that
// passes every call through to a backing folder but numbers its inodes
// anew at each mount (the backing number mixed with the mount's salt), as
// SFTP and other FUSE mounts number theirs: a file is the same file after
// a remount, under another inode number (the kernel gives the mount
// another device number as well).
//   renumber_fs BACKING MOUNTPOINT SALT [fuse options]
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
#include <sys/xattr.h>
#include <unistd.h>

// Serves each request by joining the backing folder to the path, or by taking the descriptor kept
// in `fi->fh`, and making the matching system call there; a failure goes back as a negative errno.
// Open and Create fill `fi->fh`, the calls on an open file use it, and Release closes it. GetAttr
// and ReadDir pass inode numbers through Renumber, so both show one number for one file. main sets
// `backing` and `salt` before fuse_main starts the service; the handlers only read them, so they
// need no lock.
static char backing[PATH_MAX];
static uint64_t salt;

// Declares the buffer and fills it, two statements, so it needs a block of its own and can't be
// the body of a bare `if`. The library's paths begin with "/", so no separator is added.
#define REAL(name, path)   \
  char name[PATH_MAX];     \
  snprintf(name, PATH_MAX, "%s%s", backing, path)
// Returns from the function that uses it, so nothing after it runs.
#define CHECK(call) return (call) == 0 ? 0 : -errno

// Below 2^53, so that JavaScript reads it whole.
static ino_t Renumber(ino_t ino) {
  // The product wraps at 64 bits and the shift keeps its upper 52. The last `| 1` keeps the number
  // from being 0: with inode 7 and salt 7 the XOR, the product and the shift all give 0, and the
  // result is 1.
  return (ino_t)(((ino ^ salt) * 0x9E3779B97F4A7C15ull) >> 12 | 1);
}

static void* Init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  (void)conn;
  // Without this the library would put inode numbers of its own in place of those from Renumber.
  cfg->use_ino = 1;
  cfg->readdir_ino = 1;
  // With the three timeouts at 0 the kernel keeps no attributes or names, found or missing, and
  // asks again each time.
  cfg->attr_timeout = 0;
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  return NULL;
}

static int GetAttr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  REAL(real, path);
  if ((fi != NULL ? fstat((int)fi->fh, st) : lstat(real, st)) != 0) return -errno;
  st->st_ino = Renumber(st->st_ino);
  return 0;
}

// Passes offset 0 to `fill` for each entry, which tells the library that the whole listing comes
// in one call; so `offset` can be ignored.
static int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info* fi,
                   enum fuse_readdir_flags flags) {
  (void)offset, (void)fi, (void)flags;
  REAL(real, path);
  DIR* dir = opendir(real);
  if (dir == NULL) return -errno;
  for (struct dirent* e; (e = readdir(dir)) != NULL;) {
    struct stat st = {0};
    st.st_ino = Renumber(e->d_ino);
    // Only the file type is known here, moved to its place in the mode: DT_DIR, 4, becomes octal
    // 040000.
    st.st_mode = (mode_t)DTTOIF(e->d_type);
    if (fill(buf, e->d_name, &st, 0, 0) != 0) break;
  }
  closedir(dir);
  return 0;
}

static int Open(const char* path, struct fuse_file_info* fi) {
  REAL(real, path);
  // No mode is needed: the kernel handles O_CREAT itself and sends a creation to Create.
  const int fd = open(real, fi->flags);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  return 0;
}

static int Create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  REAL(real, path);
  const int fd = open(real, fi->flags, mode);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  return 0;
}

static int Read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  (void)path;
  // Takes its own offset, so requests served at once on one descriptor don't move a shared
  // position.
  const ssize_t n = pread((int)fi->fh, buf, size, offset);
  return n < 0 ? -errno : (int)n;
}

static int Write(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  (void)path;
  const ssize_t n = pwrite((int)fi->fh, buf, size, offset);
  return n < 0 ? -errno : (int)n;
}

static int Release(const char* path, struct fuse_file_info* fi) {
  (void)path;
  close((int)fi->fh);
  return 0;
}

static int Fsync(const char* path, int datasync, struct fuse_file_info* fi) {
  (void)path;
  CHECK(datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh));
}

static int FsyncDir(const char* path, int datasync, struct fuse_file_info* fi) {
  (void)datasync, (void)fi;
  REAL(real, path);
  // No opendir handler stores a folder's descriptor, so one is opened just for the sync.
  const int fd = open(real, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return -errno;
  // The errno is taken before `close`, which could overwrite it.
  const int r = fsync(fd) == 0 ? 0 : -errno;
  close(fd);
  return r;
}

static int Truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  REAL(real, path);
  CHECK(fi != NULL ? ftruncate((int)fi->fh, size) : truncate(real, size));
}

static int Fallocate(const char* path, int mode, off_t offset, off_t length, struct fuse_file_info* fi) {
  (void)path;
  CHECK(fallocate((int)fi->fh, mode, offset, length));
}

static int Chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  REAL(real, path);
  CHECK(fi != NULL ? fchmod((int)fi->fh, mode) : chmod(real, mode));
}

static int Chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  REAL(real, path);
  // By path, the link itself changes owner, not its target; Utimens keeps to the same rule.
  CHECK(fi != NULL ? fchown((int)fi->fh, uid, gid) : lchown(real, uid, gid));
}

static int Utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
  REAL(real, path);
  CHECK(fi != NULL ? futimens((int)fi->fh, tv) : utimensat(AT_FDCWD, real, tv, AT_SYMLINK_NOFOLLOW));
}

static int Unlink(const char* path) {
  REAL(real, path);
  CHECK(unlink(real));
}

static int Rename(const char* from, const char* to, unsigned int flags) {
  REAL(a, from);
  REAL(b, to);
  // The flags go along, so the backing file system itself enforces RENAME_NOREPLACE or
  // RENAME_EXCHANGE.
  CHECK(renameat2(AT_FDCWD, a, AT_FDCWD, b, flags));
}

static int Link(const char* from, const char* to) {
  REAL(a, from);
  REAL(b, to);
  CHECK(link(a, b));
}

static int Mkdir(const char* path, mode_t mode) {
  REAL(real, path);
  CHECK(mkdir(real, mode));
}

static int Rmdir(const char* path) {
  REAL(real, path);
  CHECK(rmdir(real));
}

static int StatFs(const char* path, struct statvfs* st) {
  REAL(real, path);
  CHECK(statvfs(real, st));
}

static int GetXattr(const char* path, const char* name, char* value, size_t size) {
  REAL(real, path);
  // A size of 0 asks only for the value's length, which comes back as `n` with nothing written;
  // ListXattr works alike.
  const ssize_t n = lgetxattr(real, name, value, size);
  return n < 0 ? -errno : (int)n;
}

static int SetXattr(const char* path, const char* name, const char* value, size_t size, int flags) {
  REAL(real, path);
  CHECK(lsetxattr(real, name, value, size, flags));
}

static int ListXattr(const char* path, char* list, size_t size) {
  REAL(real, path);
  const ssize_t n = llistxattr(real, list, size);
  return n < 0 ? -errno : (int)n;
}

static int RemoveXattr(const char* path, const char* name) {
  REAL(real, path);
  CHECK(lremovexattr(real, name));
}

static const struct fuse_operations kOperations = {
    .init = Init, .getattr = GetAttr, .readdir = ReadDir, .open = Open, .create = Create, .read = Read,
    .write = Write, .release = Release, .fsync = Fsync, .fsyncdir = FsyncDir, .truncate = Truncate,
    .fallocate = Fallocate, .chmod = Chmod, .chown = Chown, .utimens = Utimens, .unlink = Unlink,
    .rename = Rename, .link = Link, .mkdir = Mkdir, .rmdir = Rmdir, .statfs = StatFs, .getxattr = GetXattr,
    .setxattr = SetXattr, .listxattr = ListXattr, .removexattr = RemoveXattr,
};

int main(int argc, char** argv) {
  // The absolute path matters: fuse_main changes the working folder to "/" when it goes to the
  // background, and a relative one would then miss.
  if (argc < 4 || realpath(argv[1], backing) == NULL) {
    fprintf(stderr, "usage: renumber_fs BACKING MOUNTPOINT SALT [fuse options]\n");
    return 2;
  }
  salt = strtoull(argv[3], NULL, 10);
  // The library's arguments: the program, the mount point, the options.
  // The mount's source names the backing folder, as passthrough file
  // systems name theirs: it tells this drive from another at the mount point.
  static char options[PATH_MAX + 64];
  // The backing calls run as this program's user, so default_permissions has the kernel check each
  // caller against the file's mode and owner.
  snprintf(options, sizeof(options), "allow_other,default_permissions,fsname=%s", backing);
  char* args[64] = {argv[0], argv[2], "-o", options};
  int count = 4;
  // The salt, argv[3], is left out, as the library would not know it. Stopping at 63 keeps a NULL
  // after the last argument, so at most 59 options pass.
  for (int i = 4; i < argc && count < 63; ++i) args[count++] = argv[i];
  return fuse_main(count, args, &kOperations, NULL);
}
