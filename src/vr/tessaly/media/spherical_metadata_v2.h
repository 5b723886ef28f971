// Reads the version-2 spherical-video metadata of a video track (the content
// of its `sv3d` box) into the layout of its frames: the projection pose as a
// rotation, and either the equirectangular crop or the projection meshes.
//
//   tessaly::SphericalFrameLayout layout;
//   if (!tessaly::ParseSphericalMetadataV2(stereo_mode, sv3d_content, &layout)) {
//     layout = tessaly::SphericalFrameLayout::Create2D(stereo_mode);
//   }
//
// Re-entrant. On failure the layout is left as it was.
#ifndef VR_TESSALY_MEDIA_SPHERICAL_METADATA_V2_H_
#define VR_TESSALY_MEDIA_SPHERICAL_METADATA_V2_H_

#include <cstdint>
#include <vector>

#include "vr/tessaly/media/spherical_frame_layout.h"

namespace tessaly {

// `sv3d_content` holds the child boxes of `sv3d`, without its header. True
// when the content was understood; content without a `proj` box leaves the
// layout untouched and is understood.
bool ParseSphericalMetadataV2(StereoMode stereo_mode, const std::vector<uint8_t>& sv3d_content,
                              SphericalFrameLayout* layout);

}  // namespace tessaly

#endif  // VR_TESSALY_MEDIA_SPHERICAL_METADATA_V2_H_
