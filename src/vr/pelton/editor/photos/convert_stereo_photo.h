// Renders a stereo photo (left eye as the primary image, right eye in its
// XMP) into one over-under equirectangular JPEG: each eye's full 360 x 180
// degree panorama at the photo's full panorama size, the left eye on top,
// black where the photo's crop does not reach. The recorded camera pose
// (GPano pose angles) can be undone per axis ("stabilisation").
//
//   ConvertStereoPhotoOptions options;
//   options.input_file = "stereo.jpg";
//   options.output_file = "over_under.jpg";
//   options.stabilize_heading = true;
//   util::Status status = ConvertStereoPhoto(options);
//
// Pixels are reprojected through cropped-equirectangular cameras with the
// bilinear warp kernels, rows in parallel. Errors carry the editor's codes
// (argument errors are generic invalid-argument statuses).
#ifndef VR_PELTON_EDITOR_PHOTOS_CONVERT_STEREO_PHOTO_H_
#define VR_PELTON_EDITOR_PHOTOS_CONVERT_STEREO_PHOTO_H_

#include <functional>
#include <string>

#include "image/wimage/wimage.h"
#include "util/task/status.h"
#include "xmpmeta/pano_meta_data.h"

namespace vr_pelton {
namespace lathe {

struct ConvertStereoPhotoOptions {
  std::string input_file;
  bool stabilize_heading = false;
  bool stabilize_pitch = false;
  bool stabilize_roll = false;
  std::string output_file;
  int jpeg_quality = 90;  // 0 to 100
  // Add a GPano packet describing the whole output.
  bool write_gpano_metadata = false;
  // Runs with an output's path, as named here, the moment it holds its new
  // file; empty: none.
  std::function<void(const std::string& output)> on_placed;
};

util::Status ConvertStereoPhoto(const ConvertStereoPhotoOptions& options);

// The rendering step on decoded eyes (each cropped_width x cropped_height):
// both eyes' panoramas into `out` (full_width x 2 full_height), the input
// cameras turned by the pose angles in radians (0 for none). The crop must
// have been checked against the eyes and the panorama.
util::Status RenderOverUnder(const WImageC<uint8_t, 3>& left, const WImageC<uint8_t, 3>& right,
                             const xmpmeta::PanoMetaData& pano, double heading, double pitch,
                             double roll, WImageC<uint8_t, 3>* out);

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_PHOTOS_CONVERT_STEREO_PHOTO_H_
