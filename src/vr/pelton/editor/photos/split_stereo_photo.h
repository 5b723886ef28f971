// Takes a stereo photo apart: the left eye (the primary image) and the right
// eye (the JPEG carried in the photo's XMP) become two plain JPEG files with
// the photo's GPano geometry, and a side file keeps the crop numbers and the
// EXIF block for a later merge. No pixel is decoded or re-encoded.
//
//   SplitStereoPhotoOptions options;
//   options.input_file = "stereo.jpg";
//   options.left_eye_output_file = "left.jpg";
//   options.right_eye_output_file = "right.jpg";
//   options.metadata_output_file = "stereo.meta";
//   util::Status status = SplitStereoPhoto(options);
//
// Errors carry the editor's codes. Re-entrant.
#ifndef VR_PELTON_EDITOR_PHOTOS_SPLIT_STEREO_PHOTO_H_
#define VR_PELTON_EDITOR_PHOTOS_SPLIT_STEREO_PHOTO_H_

#include <functional>
#include <string>

#include "util/task/status.h"

namespace vr_pelton {
namespace lathe {

struct SplitStereoPhotoOptions {
  std::string input_file;             // required
  std::string left_eye_output_file;   // empty: not written
  std::string right_eye_output_file;  // empty: not written (one eye is required)
  std::string metadata_output_file;   // empty: not written
  // Runs with an output's path, as named here, the moment it holds its new
  // file; empty: none.
  std::function<void(const std::string& output)> on_placed;
};

util::Status SplitStereoPhoto(const SplitStereoPhotoOptions& options);

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_PHOTOS_SPLIT_STEREO_PHOTO_H_
