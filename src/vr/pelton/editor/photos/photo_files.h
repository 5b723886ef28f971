// Helpers the photo operations share: an output path that names one of the
// operation's inputs is refused, and outputs replace an existing file only
// once complete, so a photo can never be truncated by its own split, merge or
// conversion, nor an existing file by a failed one (where no rename reaches
// the output's folder, the copy over it reserves its room first; only a
// crash or a failing device while it runs can cut the file). A photo read
// whole lands in pooled memory on huge pages, so that its tens of megabytes
// neither fault page by page nor get zero-filled before being read over.
#ifndef VR_PELTON_EDITOR_PHOTOS_PHOTO_FILES_H_
#define VR_PELTON_EDITOR_PHOTOS_PHOTO_FILES_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/task/status.h"
#include "vr/pelton/editor/ffmpeg/video_info.h"

namespace vr_pelton {
namespace lathe {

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

// Reads the whole file at `path`; false (the cause logged, and in errno)
// when it cannot be opened or read, is not a regular file, or does not fit
// in memory.
bool ReadPhotoFile(const std::string& path, PhotoBytes* bytes);

// FILE_READ_ERROR for the input `path` (as the user gave it) that cannot be
// opened or read, `error` its errno: "Cannot <verb> <what>: <path>: <the
// system's reason>" (`verb` "read" unless given: "open" where the call's
// own words for a failed open are "Cannot open ..."); for a relative path whose working folder was removed
// meanwhile (the call's lookup of the folder found it there), "Cannot read
// <path>: the working folder <folder> no longer exists", as a call made
// from a removed folder answers.
util::Status InputReadError(const char* what, const std::string& path, int error);
util::Status InputReadError(const char* verb, const char* what, const std::string& path,
                            int error);

// Writes `bytes` to a temporary file and commits it at `path` (synced,
// renamed or copied over, mode and attributes kept, the owner where
// permitted: util/files/output_files.h). FILE_WRITE_ERROR `open_error` when no file can
// be created there, `write_error` when writing or replacing fails, each
// followed by " ", what could not be written ("<path>", or "<path> (written
// first in <folder>)"), ": " and the system's reason ("No space left on
// device", and where the finished file is kept when a copy over `path`
// failed); whatever was at `path` stays as it was but for such a copy
// failing midway. `on_placed`, where given, runs with `path` the moment it
// holds the new file.
util::Status ReplaceOutputFile(
    const std::string& path, const std::string& bytes, const char* open_error,
    const char* write_error,
    const std::function<void(const std::string& output)>& on_placed = {});

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_PHOTOS_PHOTO_FILES_H_
