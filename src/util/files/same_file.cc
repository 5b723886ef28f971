#include "util/files/same_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <string>
#include <vector>

#include "util/files/file_io.h"
#include "util/files/file_records_internal.h"
#include "util/files/output_files.h"

namespace dioptra {
namespace {

// Kernel drivers that give a file one inode number for every spelling of
// its name, and keep it while the file lives.
constexpr unsigned long kOneInodePerFile[] = {
    0xEF53,      // ext2, ext3, ext4
    0x58465342,  // XFS
    0x9123683E,  // btrfs
    0x01021994,  // tmpfs
    0xF2F52010,  // f2fs
};

// A folder's flags (FS_IOC_GETFLAGS), and the one (FS_CASEFOLD_FL) of an
// ext4, f2fs or tmpfs folder whose names are looked up with case folded
// away. Spelled here: <linux/fs.h> clashes with <sys/mount.h>.
constexpr unsigned long kGetFlags = _IOR('f', 1, long);
constexpr unsigned long kCaseFoldFlag = 0x40000000;

// stat, read from the file system itself rather than from the attributes
// the kernel cached for this spelling.
// The request's own paths, compared before any is opened: a look that
// decides a refusal, never an act on what the names lead to.
bool FreshStat(const std::string& path, struct stat* st) {
  struct statx sx;
  if (statx(AT_FDCWD, path.c_str(), AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx) != 0) {
    if (errno != ENOSYS) return false;
    return stat(path.c_str(), st) == 0;
  }
  *st = {};
  st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st->st_ino = sx.stx_ino;
  st->st_mode = sx.stx_mode;
  st->st_size = static_cast<off_t>(sx.stx_size);
  st->st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  st->st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
  return true;
}

// A path as where it lies: the file writing would reach (links followed),
// in its folder by that folder's canonical path. `exists` says whether a
// file is there; `st` is then its.
struct Place {
  std::string folder;
  std::string name;
  bool exists = false;
  struct stat st = {};
};

// Where `path` lies without looking at the file itself, its folder as
// given (`place.folder` unresolved): enough to tell two names apart.
Place NamedPlaceOf(const std::string& path, std::string* target) {
  Place place;
  if (!ResolveOutput(path, target)) *target = path;
  SplitFolder(*target, &place.folder, &place.name);
  return place;
}

// The canonical path of `folder`, or `folder` where it does not resolve.
// A spelling compared, never opened (the request's own folder).
std::string CanonicalFolder(const std::string& folder) {
  char* resolved = realpath(folder.empty() ? "." : folder.c_str(), nullptr);
  if (resolved == nullptr) return folder;
  std::string canonical(resolved);
  free(resolved);
  return canonical;
}

Place PlaceOf(const std::string& path) {
  std::string target;
  Place place = NamedPlaceOf(path, &target);
  place.folder = CanonicalFolder(place.folder);
  place.exists = FreshStat(target, &place.st);
  return place;
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool NamesFoldAlike(const std::string& a, const std::string& b) {
  return !a.empty() && !b.empty() && (a == b || FoldedFileName(a) == FoldedFileName(b));
}

// What two spellings of one entry share: the device, the kind, and (for a
// file) the size and the times; the inode number is not among them.
bool AgreeAsOneEntry(const struct stat& a, const struct stat& b) {
  if (a.st_dev != b.st_dev || (a.st_mode & S_IFMT) != (b.st_mode & S_IFMT)) return false;
  if (S_ISREG(a.st_mode) && a.st_size != b.st_size) return false;
  return SameTime(a.st_mtim, b.st_mtim) && SameTime(a.st_ctim, b.st_ctim);
}

// Whether two canonical folder paths are one folder by identity: one path,
// or one inode.
bool IsOneFolder(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa;
  struct stat sb;
  return FreshStat(a, &sa) && FreshStat(b, &sb) && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Whether two places are one entry: one name in one folder.
bool OneName(const Place& a, const Place& b) {
  return !a.name.empty() && a.name == b.name && IsOneFolder(a.folder, b.folder);
}

// Whether two canonical folder paths are one folder: by identity, or as
// spellings of one folder in one parent folder, up to the root.
bool SameFolder(const std::string& a, const std::string& b, int depth = 0) {
  if (IsOneFolder(a, b)) return true;
  struct stat sa;
  struct stat sb;
  if (!FreshStat(a, &sa) || !FreshStat(b, &sb)) return false;
  if (depth > 255 || !S_ISDIR(sa.st_mode) || !AgreeAsOneEntry(sa, sb)) return false;
  std::string parent_a, name_a, parent_b, name_b;
  SplitFolder(a, &parent_a, &name_a);
  SplitFolder(b, &parent_b, &name_b);
  return NamesFoldAlike(name_a, name_b) && SameFolder(FolderOf(a), FolderOf(b), depth + 1);
}

// Whether the file system holding `folder` gives a file one inode number
// for all its spellings; false where that cannot be told.
bool KeepsOneInodePerFile(const std::string& folder) {
  struct statfs fs;
  // Only the kind of file system.
  if (statfs(folder.c_str(), &fs) != 0) return false;
  for (const unsigned long magic : kOneInodePerFile) {
    if (static_cast<unsigned long>(fs.f_type) == magic) return true;
  }
  return false;
}

bool FoldsCase(const std::string& folder) {
  // Only the folder's flags are read.
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  long flags = 0;
  const bool read = ioctl(fd, kGetFlags, &flags) == 0;
  close(fd);
  return read && (static_cast<unsigned long>(flags) & kCaseFoldFlag) != 0;
}

}  // namespace

std::string FoldedFileName(const std::string& name) {
  UErrorCode error = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, name.data(), static_cast<int32_t>(name.size()), &error);
  if (error == U_BUFFER_OVERFLOW_ERROR) error = U_ZERO_ERROR;
  std::vector<UChar> source(static_cast<size_t>(length) + 1);
  if (U_SUCCESS(error)) {
    u_strFromUTF8(source.data(), static_cast<int32_t>(source.size()), &length, name.data(),
                  static_cast<int32_t>(name.size()), &error);
  }
  const UNormalizer2* fold = U_SUCCESS(error) ? unorm2_getNFKCCasefoldInstance(&error) : nullptr;
  if (U_SUCCESS(error)) {
    // Folding may lengthen a name (ß to ss, a ligature to its letters).
    int32_t n = unorm2_normalize(fold, source.data(), length, nullptr, 0, &error);
    if (error == U_BUFFER_OVERFLOW_ERROR) error = U_ZERO_ERROR;
    std::vector<UChar> folded(static_cast<size_t>(n) + 1);
    if (U_SUCCESS(error)) {
      n = unorm2_normalize(fold, source.data(), length, folded.data(),
                           static_cast<int32_t>(folded.size()), &error);
    }
    std::string out(static_cast<size_t>(n) * 3 + 1, '\0');
    int32_t written = 0;
    if (U_SUCCESS(error)) {
      u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &written, folded.data(), n,
                  &error);
    }
    if (U_SUCCESS(error)) {
      out.resize(static_cast<size_t>(written));
      return out;
    }
  }
  std::string lowered = name;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

FileIdentity IdentityOf(const std::string& a, const std::string& b) {
  if (a == b) return FileIdentity::kOneName;
  const Place pa = PlaceOf(a);
  const Place pb = PlaceOf(b);
  if (OneName(pa, pb)) return FileIdentity::kOneName;
  if (pa.exists && pb.exists && pa.st.st_dev == pb.st.st_dev && pa.st.st_ino == pb.st.st_ino) {
    return FileIdentity::kOneFile;
  }
  // Only one of the two there: the folder told the names apart.
  if (pa.exists != pb.exists || !NamesFoldAlike(pa.name, pb.name)) return FileIdentity::kTwoFiles;
  if (KeepsOneInodePerFile(pa.folder)) {
    // Two inode numbers are two files; names not made yet become one only
    // where the folder folds case.
    return !pa.exists && IsOneFolder(pa.folder, pb.folder) && FoldsCase(pa.folder)
               ? FileIdentity::kMayBecomeOneFile
               : FileIdentity::kTwoFiles;
  }
  if (!SameFolder(pa.folder, pb.folder)) return FileIdentity::kTwoFiles;
  if (!pa.exists) return FileIdentity::kMayBecomeOneFile;
  return AgreeAsOneEntry(pa.st, pb.st) ? FileIdentity::kMaybeOneFile : FileIdentity::kTwoFiles;
}

bool IsOneName(const std::string& a, const std::string& b) {
  if (a == b) return true;
  // Names first (links followed): two different names need no look at
  // either folder, which may lie on a slow share.
  std::string target;
  Place pa = NamedPlaceOf(a, &target);
  Place pb = NamedPlaceOf(b, &target);
  if (pa.name.empty() || pa.name != pb.name) return false;
  pa.folder = CanonicalFolder(pa.folder);
  pb.folder = CanonicalFolder(pb.folder);
  return OneName(pa, pb);
}

bool MayBeSameFile(const std::string& a, const std::string& b) {
  const FileIdentity identity = IdentityOf(a, b);
  return identity != FileIdentity::kTwoFiles && identity != FileIdentity::kMayBecomeOneFile;
}

bool MayBecomeSameFile(const std::string& a, const std::string& b) {
  return IdentityOf(a, b) != FileIdentity::kTwoFiles;
}

std::string WhyTakenForOneFile(FileIdentity identity) {
  switch (identity) {
    case FileIdentity::kMaybeOneFile:
      return "on this file system each spelling of a name may have its own inode number, so a "
             "name in the same folder that differs only by case or Unicode normalisation, with "
             "the same size and times, is taken for the same file";
    case FileIdentity::kMayBecomeOneFile:
      return "on this file system names that differ only by case or Unicode normalisation may "
             "name one file, so writing one may replace the other";
    default:
      return std::string();
  }
}

bool NameLeadsToFileOpened(const std::string& path, dev_t device, ino_t inode) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != device) return false;
  if (st.st_ino == inode) return true;
  struct statfs fs;
  return statfs(path.c_str(), &fs) == 0 && !records::StableIds(static_cast<uint64_t>(fs.f_type));
}

bool KeepsFileNumbers(int fd) {
  struct statfs fs;
  return fstatfs(fd, &fs) != 0 || records::StableIds(static_cast<uint64_t>(fs.f_type));
}

}  // namespace dioptra
