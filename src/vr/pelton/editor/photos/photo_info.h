// Describes a JPEG for the editor's photo screen: its size, its GPano crop,
// whether it carries a second eye and is a valid stereo photo, and a small
// square JPEG thumbnail of its centre.
//
//   GetPhotoInfoResponse_PhotoInfo info;
//   util::Status status = GetPhotoInfo({"photo.jpg", 192}, &info);
//
// Only unreadable or undecodable files fail; a photo without GPano or second
// eye is reported as not valid. `photo_info` is meaningful only on OK.
#ifndef VR_PELTON_EDITOR_PHOTOS_PHOTO_INFO_H_
#define VR_PELTON_EDITOR_PHOTOS_PHOTO_INFO_H_

#include <string>

#include "util/task/status.h"
#include "vr/pelton/editor/proto/editor.pb.h"

namespace vr_pelton {
namespace lathe {

struct PhotoInfoOptions {
  std::string input_photo_path;
  // Target side of the thumbnail in pixels; 0 or less: no thumbnail.
  int thumbnail_size = 0;
};

util::Status GetPhotoInfo(const PhotoInfoOptions& options,
                          GetPhotoInfoResponse_PhotoInfo* photo_info);

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_PHOTOS_PHOTO_INFO_H_
