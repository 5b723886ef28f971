// Loaded by LD_PRELOAD in the Node tests only: file systems that refuse to
// rename, as network, cloud and FUSE mounts may, chosen by a mark in the
// path of the folder a call reaches (a descriptor of a folder, an *at
// call's folder and "/proc/self/fd/N/..." are read as the folder they name,
// so a process that holds the folder open meets the same refusal):
// - "norename": every rename whose source or destination holds it fails
//   with EXDEV (no rename at all: across devices, some FUSE mounts);
// - "noreplace": a rename onto an existing file whose path holds it fails
//   with EPERM, a rename to a new name works (an SFTP server without the
//   posix-rename extension, as sshfs passes its refusal on).
// - "lostrename": the rename of a hidden partial file onto a name whose
//   path holds it is done, then answered with EIO (a share's server that
//   did the rename and went away before it answered);
// - "droprename": that rename fails with EIO, not done (a share that went
//   away before it).
// The others go to the C library.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char kNoRename[] = "norename";
static const char kNoReplace[] = "noreplace";
static const char kLostRename[] = "lostrename";
static const char kDropRename[] = "droprename";
static const char kPartial[] = ".partial-";

#include "resolved_path.h"

static int Marked(int dir, const char* name, const char* mark) {
  char path[PATH_MAX];
  Resolve(dir, name, path);
  return strstr(path, mark) != NULL;
}

// The errno the marked file system answers this rename with, 0 for none.
static int Refusal(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  if (Marked(from_dir, from, kNoRename) || Marked(to_dir, to, kNoRename)) return EXDEV;
  struct stat st;
  if (Marked(to_dir, to, kNoReplace) && (flags & RENAME_NOREPLACE) == 0 &&
      fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return EPERM;
  }
  return 0;
}

// For a partial file's rename onto a marked name: 1 where it is done and
// its answer lost, -1 where it fails undone, 0 for the others.
static int LostAnswer(int from_dir, const char* from, int to_dir, const char* to) {
  if (!Marked(from_dir, from, kPartial)) return 0;
  if (Marked(to_dir, to, kLostRename)) return 1;
  if (Marked(to_dir, to, kDropRename)) return -1;
  return 0;
}

// The answer a renaming call gives after `result` of the real call, where
// `lost` (LostAnswer) says the share loses it.
static int Answered(int lost, int result) {
  if (lost == 0 || result != 0) return result;
  errno = EIO;
  return -1;
}

int rename(const char* from, const char* to) {
  const int refused = Refusal(AT_FDCWD, from, AT_FDCWD, to, 0);
  if (refused != 0) {
    errno = refused;
    return -1;
  }
  const int lost = LostAnswer(AT_FDCWD, from, AT_FDCWD, to);
  if (lost < 0) return Answered(1, 0);
  int (*next)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  return Answered(lost, next(from, to));
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  const int refused = Refusal(from_dir, from, to_dir, to, 0);
  if (refused != 0) {
    errno = refused;
    return -1;
  }
  int (*next)(int, const char*, int, const char*) =
      (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  const int lost = LostAnswer(from_dir, from, to_dir, to);
  if (lost < 0) return Answered(1, 0);
  return Answered(lost, next(from_dir, from, to_dir, to));
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  const int refused = Refusal(from_dir, from, to_dir, to, flags);
  if (refused != 0) {
    errno = refused;
    return -1;
  }
  int (*next)(int, const char*, int, const char*, unsigned int) =
      (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  const int lost = LostAnswer(from_dir, from, to_dir, to);
  if (lost < 0) return Answered(1, 0);
  return Answered(lost, next(from_dir, from, to_dir, to, flags));
}
