// Helpers the photo operations share: an output path that names one of the
// operation's inputs is refused, and outputs replace an existing file only
// once complete, so a photo can never be truncated by its own split, merge or
// conversion, nor an existing file by a failed one. A photo read whole lands
// in pooled memory on huge pages, so that its tens of megabytes neither
// fault page by page nor get zero-filled before being read over.
#ifndef VR_PELTON_EDITOR_PHOTOS_PHOTO_FILES_H_
#define VR_PELTON_EDITOR_PHOTOS_PHOTO_FILES_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/task/status.h"
#include "vr/pelton/proto/pelton_error_space.h"

namespace vr_pelton {
namespace lathe {

// `code` with "<role> is a FIFO, not a file: <path>" (or a directory, a
// device, a socket) when `path` names something that is not a regular file:
// opening a FIFO or a device for reading waits for a writer or reads
// without end, and renaming a new photo over one replaces what is not the
// user's photo. Looks without opening; a path that does not exist passes,
// for the open to report.
util::Status CheckRegularFile(const std::string& path, const char* role,
                              PeltonError_ErrorCode code);

// A path of an operation with the role its message names it by.
struct RolePath {
  const char* role;
  const std::string& path;
};

// CheckRegularFile for every input (FILE_READ_ERROR) and then every output
// (FILE_WRITE_ERROR); the first refusal.
util::Status CheckRegularFiles(const std::vector<RolePath>& inputs,
                               const std::vector<RolePath>& outputs);

// INVALID_ARGUMENT_ERROR when a non-empty output names the same file as an
// input (the same path, or an existing file reached by another path).
util::Status CheckOutputsAreNotInputs(const std::vector<std::string>& inputs,
                                      const std::vector<std::string>& outputs);

// The bytes of a file read whole (empty when default-made).
class PhotoBytes {
 public:
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  friend bool ReadPhotoFile(const std::string& path, PhotoBytes* bytes);
  struct Free {
    void operator()(char* block) const;
  };
  std::unique_ptr<char, Free> data_;
  size_t size_ = 0;
};

// Reads the whole file at `path`; false (the cause logged) when it cannot be
// opened or read, is not a regular file, or does not fit in memory.
bool ReadPhotoFile(const std::string& path, PhotoBytes* bytes);

// Writes `bytes` to a temporary file beside `path` and renames it over
// `path`. FILE_WRITE_ERROR `open_error` when no file can be created there,
// `write_error` when writing or replacing fails, each followed by ": " and
// the system's reason ("No space left on device"); whatever was at `path`
// stays as it was.
util::Status ReplaceOutputFile(const std::string& path, const std::string& bytes,
                               const char* open_error, const char* write_error);

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_PHOTOS_PHOTO_FILES_H_
