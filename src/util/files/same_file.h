// Whether two paths may name one file where the inode number cannot tell.
//
// A FUSE driver for FAT or exFAT (an SD card, a USB stick), and a share that
// folds case and numbers inodes by path (sshfs or smbnetfs to a
// case-insensitive server), gives each spelling of one name its own inode
// number: "IN.mp4" and "in.mp4" are one file there, yet stat tells them
// apart. Renaming a new file over one spelling replaces the other, so a call
// that writes an output over its own input loses the input.
//
// Two existing names are taken for one file when they lie in one folder
// (the same folder by its identity, or folders that are spellings of one
// another by this same rule), their names are equal once case and Unicode
// normalisation are folded away, and they agree in kind, size and times. On
// a case-sensitive folder two different files that agree in all of that are
// refused as well: "may be" errs on the side of the user's file. Where only
// one of the two names exists the folder tells them apart (a folding file
// system finds the file under either), so they are different files.
//
// Thread-safe.
#ifndef UTIL_FILES_SAME_FILE_H_
#define UTIL_FILES_SAME_FILE_H_

#include <string>

namespace dioptra {

// `name` with case and Unicode normalisation folded away (NFKC case
// folding), in UTF-8; a name that is not valid UTF-8 with only its ASCII
// letters lowered, as FAT drivers do for names in other code pages.
std::string FoldedFileName(const std::string& name);

// True when `a` and `b` name one file (IsSameFile), or both exist and may be
// spellings of one file (see the top of this file). Symbolic links are
// followed to the file writing would reach.
bool MayBeSameFile(const std::string& a, const std::string& b);

// MayBeSameFile, and also true when neither exists yet but both would be
// made in one folder under names that fold alike: on a folding file system
// writing one makes the other, and nothing can tell before either is
// written. For two outputs of one call.
bool MayBecomeSameFile(const std::string& a, const std::string& b);

}  // namespace dioptra

#endif  // UTIL_FILES_SAME_FILE_H_
