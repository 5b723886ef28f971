#include "util/files/same_file.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <string>
#include <vector>

#include "util/files/file_io.h"
#include "util/files/output_files.h"

namespace dioptra {
namespace {

// A path as where it lies: the file writing would reach (links followed),
// in its folder by that folder's canonical path. `exists` says whether a
// file is there; `st` is then its.
struct Place {
  std::string folder;
  std::string name;
  bool exists = false;
  struct stat st = {};
};

Place PlaceOf(const std::string& path) {
  Place place;
  std::string target;
  if (!ResolveOutput(path, &target)) target = path;
  std::string dir;
  SplitFolder(target, &dir, &place.name);
  char* resolved = realpath(dir.empty() ? "." : dir.c_str(), nullptr);
  if (resolved != nullptr) {
    place.folder = resolved;
    free(resolved);
  } else {
    place.folder = dir;
  }
  place.exists = stat(target.c_str(), &place.st) == 0;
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

// Whether two canonical folder paths are one folder: by identity, or as
// spellings of one folder in one parent folder, up to the root.
bool SameFolder(const std::string& a, const std::string& b, int depth = 0) {
  if (a == b) return true;
  struct stat sa;
  struct stat sb;
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  if (depth > 255 || !S_ISDIR(sa.st_mode) || !AgreeAsOneEntry(sa, sb)) return false;
  std::string parent_a, name_a, parent_b, name_b;
  SplitFolder(a, &parent_a, &name_a);
  SplitFolder(b, &parent_b, &name_b);
  return NamesFoldAlike(name_a, name_b) && SameFolder(FolderOf(a), FolderOf(b), depth + 1);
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

bool MayBeSameFile(const std::string& a, const std::string& b) {
  if (IsSameFile(a, b)) return true;
  const Place pa = PlaceOf(a);
  const Place pb = PlaceOf(b);
  return pa.exists && pb.exists && AgreeAsOneEntry(pa.st, pb.st) &&
         NamesFoldAlike(pa.name, pb.name) && SameFolder(pa.folder, pb.folder);
}

bool MayBecomeSameFile(const std::string& a, const std::string& b) {
  if (MayBeSameFile(a, b)) return true;
  const Place pa = PlaceOf(a);
  const Place pb = PlaceOf(b);
  return !pa.exists && !pb.exists && NamesFoldAlike(pa.name, pb.name) &&
         SameFolder(pa.folder, pb.folder);
}

}  // namespace dioptra
