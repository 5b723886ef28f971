// Helpers the photo operations share: an output path that names one of the
// operation's inputs is refused, so a photo can never be truncated by its
// own split, merge or conversion.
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

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_PHOTOS_PHOTO_FILES_H_
