// Whether two paths name one file: the one way the engine tells.
//
// By identity, never by string: "/dir/./cut.mp4" and "/dir/cut.mp4" are one
// name, a hard link is one file under another name. The attributes are read
// fresh from the file system (statx with AT_STATX_FORCE_SYNC): a FUSE or
// network mount caches each spelling's attributes on its own kernel inode,
// so a file just written through one spelling keeps its old size under the
// other for a while.
//
// A FUSE driver for FAT or exFAT (an SD card, a USB stick), and a share that
// folds case and numbers inodes by path (sshfs or smbnetfs to a
// case-insensitive server), gives each spelling of one name its own inode
// number: "IN.mp4" and "in.mp4" are one file there, yet stat tells them
// apart. Renaming a new file over one spelling replaces the other, so a call
// that writes an output over its own input loses the input. On such a mount
// two existing names are taken for one file when they lie in one folder (the
// same folder by its identity, or folders that are spellings of one another
// by this same rule), their names are equal once case and Unicode
// normalisation are folded away, and they agree in kind, size and times: the
// name test. There, two different files that agree in all of that are
// refused as well: "may be" errs on the side of the user's file. Where only
// one of the two names exists the folder tells them apart (a folding file
// system finds the file under either), so they are different files.
//
// File systems whose kernel driver gives a file one inode number for every
// spelling of its name (ext4, case-folding folders included, XFS, btrfs,
// tmpfs, f2fs) are told by the inode number alone: two numbers are two
// files, whatever the names, sizes and times. Names not made yet fold into
// one there only in a case-folding folder.
//
// Thread-safe.
#ifndef UTIL_FILES_SAME_FILE_H_
#define UTIL_FILES_SAME_FILE_H_

#include <sys/types.h>

#include <string>

namespace dioptra {

// How two paths relate as files. Symbolic links are followed to the file
// writing would reach.
enum class FileIdentity {
  // Two files, or names that stay two once written.
  kTwoFiles,
  // One name in one folder (the folder told by its identity): writing one
  // writes the other where it lies.
  kOneName,
  // One existing file under two names: hard links, or two spellings in a
  // case-folding folder.
  kOneFile,
  // By the name test, on a mount that may number each spelling anew: two
  // existing spellings that may be one file.
  kMaybeOneFile,
  // Neither exists yet, and the folder folds (or, on a mount that may
  // renumber, may fold) the two names into one: writing one would make the
  // other.
  kMayBecomeOneFile,
};

FileIdentity IdentityOf(const std::string& a, const std::string& b);

// True exactly when IdentityOf says kOneName: the same entry, so that a
// write to one is a rewrite of the other where it lies ("in place").
bool IsOneName(const std::string& a, const std::string& b);

// `name` with case and Unicode normalisation folded away (NFKC case
// folding), in UTF-8; a name that is not valid UTF-8 with only its ASCII
// letters lowered, as FAT drivers do for names in other code pages.
std::string FoldedFileName(const std::string& name);

// True when `a` and `b` name one file (kOneName, kOneFile) or may
// (kMaybeOneFile).
bool MayBeSameFile(const std::string& a, const std::string& b);

// MayBeSameFile, and also true for kMayBecomeOneFile: nothing can tell
// before either is written. For two outputs of one call.
bool MayBecomeSameFile(const std::string& a, const std::string& b);

// What a refusal by the name test adds after "<a> may be the same file as
// <b>" (kMaybeOneFile) or "may become" (kMayBecomeOneFile): why a mere
// likeness of names is taken for one file. Empty for the other answers,
// which need no explaining.
std::string WhyTakenForOneFile(FileIdentity identity);

// Whether `path` (its links followed, as the user's own link at a name is)
// still leads to the regular file that was `device` and `inode` when it was
// opened: the same device, and the same inode where the file system keeps
// its numbers (FUSE and network mounts may number a file anew, so there a
// number tells nothing). Another user who may write a folder on the way may
// have moved the file away and put another at its name.
bool NameLeadsToFileOpened(const std::string& path, dev_t device, ino_t inode);

// Whether the file system of the open file `fd` keeps its files' inode
// numbers, so that another number is another file.
bool KeepsFileNumbers(int fd);

}  // namespace dioptra

#endif  // UTIL_FILES_SAME_FILE_H_
