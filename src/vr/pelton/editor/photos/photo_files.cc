#include "vr/pelton/editor/photos/photo_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
  return false;
}

}  // namespace

void PhotoBytes::Free::operator()(char* block) const { FreeForkExcluded(block); }

bool ReadPhotoFile(const std::string& path, PhotoBytes* bytes) {
  *bytes = PhotoBytes();
  // Without O_NONBLOCK a FIFO put in the file's place after the caller
  // looked would hold the open until a writer comes; regular files ignore
  // the flag.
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
    return false;
  }
  bytes->size_ = size;
  return true;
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
