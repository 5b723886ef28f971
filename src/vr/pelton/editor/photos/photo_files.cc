#include "vr/pelton/editor/photos/photo_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "util/files/output_files.h"
#include "base/fork_excluded_memory.h"
#include "glog/logging.h"
#include "vr/pelton/editor/ffmpeg/video_info.h"
#include "vr/pelton/proto/pelton_error_space.h"
#include "util/files/file_io.h"

namespace vr_pelton {
namespace lathe {
namespace {

bool Fail(int fd, const char* what, const std::string& path, int error) {
  if (fd >= 0) close(fd);
  LOG(ERROR) << what << dioptra::PathsForUser(path) << ": " << strerror(error);
  errno = error;
  return false;
}

// Whether this thread's working folder was removed, and where it was
// (`*folder`, empty where that cannot be told: a call whose folder was gone
// before it ran is served from a removed folder of the engine's own).
bool WorkingFolderRemoved(std::string* folder) {
  struct stat here;
  // This thread's own working folder, only looked at for a message.
  if (stat(".", &here) == 0 && here.st_nlink > 0) return false;
  folder->clear();
  char link[PATH_MAX];
  const ssize_t n = readlink("/proc/thread-self/cwd", link, sizeof(link));
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(link)) return true;
  std::string named(link, static_cast<size_t>(n));
  constexpr char kDeleted[] = " (deleted)";
  constexpr size_t kDeletedLength = sizeof(kDeleted) - 1;
  if (named.size() <= kDeletedLength ||
      named.compare(named.size() - kDeletedLength, kDeletedLength, kDeleted) != 0) {
    return true;
  }
  named.resize(named.size() - kDeletedLength);
  if (named.find("/.dioptra-gone-") == std::string::npos) *folder = std::move(named);
  return true;
}

}  // namespace

void PhotoBytes::Free::operator()(char* block) const { FreeForkExcluded(block); }

bool ReadPhotoFile(const std::string& path, PhotoBytes* bytes) {
  *bytes = PhotoBytes();
  // Without O_NONBLOCK a FIFO put in the file's place after the caller
  // looked would hold the open until a writer comes; regular files ignore
  // the flag.
  // An input, as the request names it, read once through this descriptor:
  // nothing is written through it.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(fd, "Could not open ", path, errno);
  // A folder opens fine for reading on Linux, and its "size" is
  // meaningless, so refuse it as the open would on other systems.
  struct stat info;
  if (fstat(fd, &info) != 0) return Fail(fd, "Could not find the size of ", path, errno);
  if (S_ISDIR(info.st_mode)) return Fail(fd, "Could not open ", path, EISDIR);
  if (!S_ISREG(info.st_mode)) return Fail(fd, "Could not read ", path, EINVAL);
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) return Fail(fd, "Could not find the size of ", path, errno);
  if (lseek(fd, 0, SEEK_SET) != 0) return Fail(fd, "Could not seek in ", path, errno);
  const size_t size = static_cast<size_t>(end);
  if (size > 0) {
    bytes->data_.reset(static_cast<char*>(AllocateForkExcluded(size)));
    if (bytes->data_ == nullptr) {
      close(fd);
      LOG(ERROR) << "Could not hold " << size << " bytes of " << dioptra::PathsForUser(path)
                 << " in memory";
      errno = ENOMEM;
      return false;
    }
  }
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, bytes->data_.get() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *bytes = PhotoBytes();
      return Fail(fd, "Could not read from ", path, errno);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  if (done < size) {
    *bytes = PhotoBytes();
    LOG(ERROR) << "Could not read from " << dioptra::PathsForUser(path)
               << ", expected bytes: " << size << ", actual bytes: " << done;
    // Shorter than it was a moment before: cut while it was read.
    errno = EIO;
    return false;
  }
  bytes->size_ = size;
  return true;
}

util::Status InputReadError(const char* what, const std::string& path, int error) {
  return InputReadError("read", what, path, error);
}

util::Status InputReadError(const char* verb, const char* what, const std::string& path,
                            int error) {
  std::string folder;
  if (error == ENOENT && !path.empty() && path[0] != '/' && WorkingFolderRemoved(&folder)) {
    return PeltonStatus(PeltonError::FILE_READ_ERROR,
                        absl::StrCat("Cannot read ", path, ": the working folder ",
                                     folder.empty() ? "" : folder + " ", "no longer exists"));
  }
  return PeltonStatus(PeltonError::FILE_READ_ERROR,
                      absl::StrCat("Cannot ", verb, " ", what, ": ", path, ": ", strerror(error)));
}

util::Status ReplaceOutputFile(const std::string& path, const std::string& bytes,
                               const char* open_error, const char* write_error,
                               const std::function<void(const std::string& output)>& on_placed) {
  const dioptra::ReplaceResult result =
      dioptra::ReplaceFileContents(path, bytes, dioptra::kUmaskFileMode, [&on_placed, &path] {
        if (on_placed) on_placed(path);
      });
  if (result.ok) return util::OkStatus();
  // A full disk, a read-only folder and a refused permission need different
  // remedies, and a full disk may be the cache folder's: the user is told
  // which one it is, and where.
  const char* what = result.created ? write_error : open_error;
  LOG(ERROR) << (result.created ? "Error writing file: " : "Error opening file: ") << result.place
             << ": " << result.reason;
  return PeltonStatus(PeltonError::FILE_WRITE_ERROR,
                      absl::StrCat(what, " ", result.place, ": ", result.reason));
}

}  // namespace lathe
}  // namespace vr_pelton
