// Joins two eye JPEGs and the side file written by SplitStereoPhoto into one
// stereo photo: the left eye as the primary image, the GPano geometry (scaled
// when the eyes were resized with the same aspect ratio) in the standard XMP
// packet and the whole right-eye JPEG in the extended packet. No pixel is
// decoded or re-encoded.
//
//   MergeStereoPhotoOptions options{"left.jpg", "right.jpg", "stereo.meta", "out.jpg"};
//   util::Status status = MergeStereoPhoto(options);
//
// Errors carry the editor's codes; the output file is only created once
// everything else has worked. Re-entrant.
#ifndef VR_PELTON_EDITOR_PHOTOS_MERGE_STEREO_PHOTO_H_
#define VR_PELTON_EDITOR_PHOTOS_MERGE_STEREO_PHOTO_H_

#include <functional>
#include <string>

#include "util/task/status.h"

namespace vr_pelton {
namespace lathe {

struct MergeStereoPhotoOptions {
  std::string left_eye_input_file;
  std::string right_eye_input_file;
  std::string metadata_input_file;
  std::string output_file;
  // Runs with an output's path, as named here, the moment it holds its new
  // file; empty: none.
  std::function<void(const std::string& output)> on_placed;
};

util::Status MergeStereoPhoto(const MergeStereoPhotoOptions& options);

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_PHOTOS_MERGE_STEREO_PHOTO_H_
