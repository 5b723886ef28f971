#include "util/files/file_copies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "util/files/file_io.h"
#include "util/files/file_records.h"

namespace dioptra {

bool CopyContents(int from, int out, bool* changed) {
  bool ignored = false;
  if (changed == nullptr) changed = &ignored;
  struct stat source;
  if (fstat(from, &source) != 0) return false;
  const uint64_t size = static_cast<uint64_t>(source.st_size);
  std::string buffer(4 << 20, '\0');
  for (uint64_t done = 0; done < size;) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - done));
    if (!PreadAll(from, done, &buffer[0], chunk) ||
        !PwriteAll(out, done, buffer.data(), chunk, changed)) {
      return false;
    }
    done += chunk;
  }
  struct stat now;
  if (fstat(out, &now) != 0) return false;
  if (static_cast<uint64_t>(now.st_size) > size) {
    *changed = true;
    if (ftruncate(out, source.st_size) != 0) return false;
  }
  return fsync(out) == 0;
}

int64_t CommonPrefix(int a, int b, int64_t limit) {
  constexpr size_t kChunk = 1 << 20;
  std::string left(kChunk, '\0');
  std::string right(kChunk, '\0');
  int64_t same = 0;
  for (;;) {
    size_t want = kChunk;
    if (limit >= 0) want = static_cast<size_t>(std::min<int64_t>(want, limit - same));
    if (want == 0) return same;
    const ssize_t got_a = pread(a, &left[0], want, same);
    const ssize_t got_b = got_a < 0 ? -1 : pread(b, &right[0], want, same);
    if (got_a < 0 || got_b < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    const size_t n = static_cast<size_t>(std::min(got_a, got_b));
    const size_t differ =
        static_cast<size_t>(std::mismatch(left.begin(), left.begin() + n, right.begin()).first -
                            left.begin());
    same += static_cast<int64_t>(differ);
    if (differ < n || n == 0) return same;
  }
}

std::string KeepFinishedFile(int fd, const std::string& output, bool copy) {
  std::string dir, base;
  SplitFolder(output, &dir, &base);
  const std::string cache = CacheFolder();
  const size_t dot = base.find_last_of('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
  const std::string extension = stem.size() == base.size() ? "" : base.substr(dot);
  struct stat st;
  if (fstat(fd, &st) != 0) return std::string();
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  bool linkable = !copy;
  int error = EEXIST;
  for (int n = 1; n < 1000; ++n) {
    const std::string kept =
        cache + (n == 1 ? base : stem + " (" + std::to_string(n) + ")" + extension);
    if (linkable) {
      // The file through its own descriptor, to a new name in the user's
      // own cache folder (which no one else may write).
      if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, kept.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        SyncFolderOf(kept);
        return kept;
      }
      error = errno;
      if (error == EEXIST) continue;
      // Another file system, or one that keeps no links: a copy.
      linkable = false;
    }
    // Never a set-id bit: the file may carry another user's.
    const int out = open(kept.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                         st.st_mode & 0777);
    if (out < 0) {
      error = errno;
      if (error == EEXIST) continue;
      break;
    }
    bool copied = CopyContents(fd, out);
    error = copied ? 0 : errno;
    if (close(out) != 0 && copied) {
      copied = false;
      error = errno;
    }
    if (copied) {
      SyncFolderOf(kept);
      return kept;
    }
    // Made just now in the user's own cache folder, which no one else may
    // write (cache_folder.cc): the name still holds the copy.
    unlink(kept.c_str());
    break;
  }
  errno = error;
  return std::string();
}

}  // namespace dioptra
