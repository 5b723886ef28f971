#include "util/files/file_copies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/files/cache_folder.h"
#include "util/files/file_attributes.h"
#include "util/files/file_io.h"
#include "util/files/file_records.h"
#include "util/files/file_records_internal.h"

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

namespace {

// The process's umask, read without changing it (umask(2) would, for every
// thread at once); 077 where it cannot be read.
mode_t CurrentUmask() {
  std::string status;
  if (records::ReadSmallFile("/proc/self/status", &status)) {
    const size_t at = status.find("\nUmask:");
    if (at != std::string::npos) {
      return static_cast<mode_t>(std::strtoul(status.c_str() + at + 8, nullptr, 8) & 0777);
    }
  }
  return 077;
}

}  // namespace

std::string KeepFinishedFile(int fd, const std::string& output, bool copy) {
  std::string dir, base;
  SplitFolder(output, &dir, &base);
  // Only a folder of the user's own that no one else may write (the cache
  // folder, else the private one in the temporary folder), held once
  // proven: never the shared temporary folder itself.
  const std::string cache = records::UserCacheFolder();
  std::string why;
  const int folder = cache.empty() ? -1 : OpenUsersOwnFolder(cache, &why);
  if (folder < 0) {
    errno = EPERM;
    return std::string();
  }
  const size_t dot = base.find_last_of('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
  const std::string extension = stem.size() == base.size() ? "" : base.substr(dot);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int error = errno;
    close(folder);
    errno = error;
    return std::string();
  }
  // No more than the user's umask gives a new file, and never a set-id
  // bit: the file may carry the mode of another user's earlier file.
  const mode_t mode = st.st_mode & 0777 & ~CurrentUmask();
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // A link keeps the file's own mode: given the kept one first, where the
  // file is this process's own alone; else a copy.
  bool linkable = !copy && ((st.st_mode & 07777) == mode ||
                            (WhyNotOurOwn(fd).empty() && fchmod(fd, mode) == 0));
  int error = EEXIST;
  std::string kept;
  for (int n = 1; n < 1000; ++n) {
    const std::string name = n == 1 ? base : stem + " (" + std::to_string(n) + ")" + extension;
    if (linkable) {
      // The file through its own descriptor, to a new name in the held
      // folder.
      if (linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        kept = cache + name;
        break;
      }
      error = errno;
      if (error == EEXIST) continue;
      // Another file system, or one that keeps no links: a copy.
      linkable = false;
    }
    const int out = openat(folder, name.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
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
      kept = cache + name;
      break;
    }
    // Made just now in the user's own folder, which no one else may write:
    // the name still holds the copy.
    unlinkat(folder, name.c_str(), 0);
    break;
  }
  if (!kept.empty()) SyncFolder(folder, kept);
  close(folder);
  errno = error;
  return kept;
}

}  // namespace dioptra
