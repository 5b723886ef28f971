// Helpers the photo operations share: an output path that names one of the
// operation's inputs is refused, and outputs replace an existing file only
// once complete, so a photo can never be truncated by its own split, merge or
// conversion, nor an existing file by a failed one.
#ifndef VR_PELTON_EDITOR_PHOTOS_PHOTO_FILES_H_
#define VR_PELTON_EDITOR_PHOTOS_PHOTO_FILES_H_

#include <string>
#include <vector>

#include "util/task/status.h"

namespace vr_pelton {
namespace lathe {

// INVALID_ARGUMENT_ERROR when a non-empty output names the same file as an
// input (the same path, or an existing file reached by another path).
util::Status CheckOutputsAreNotInputs(const std::vector<std::string>& inputs,
                                      const std::vector<std::string>& outputs);

// Writes `bytes` to a temporary file beside `path` and renames it over
// `path`. FILE_WRITE_ERROR `open_error` when no file can be created there,
// `write_error` when writing or replacing fails; the cause is logged and
// whatever was at `path` stays as it was.
util::Status ReplaceOutputFile(const std::string& path, const std::string& bytes,
                               const char* open_error, const char* write_error);

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_PHOTOS_PHOTO_FILES_H_
