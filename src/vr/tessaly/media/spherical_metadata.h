// Reads and writes the version-1 spherical-video metadata: an RDF/XML
// document whose root is rdf:SphericalVideo with GSpherical properties
// (projection, stereo mode, pose, and for mesh projections the mesh).
//
//   tessaly::SphericalFrameLayout layout;
//   if (tessaly::ParseSphericalMetadataXml(xml, &layout)) ...
//   std::string out;
//   if (tessaly::SerializeSphericalMetadata(layout, &out)) ...
//
// Both are re-entrant. Failures log one ERROR line and leave the output
// untouched.
#ifndef VR_TESSALY_MEDIA_SPHERICAL_METADATA_H_
#define VR_TESSALY_MEDIA_SPHERICAL_METADATA_H_

#include <string>

#include "vr/tessaly/media/spherical_frame_layout.h"

namespace tessaly {

// Equirectangular or mesh documents become a layout rotated by the pose's
// heading and pitch. Meshes given as MeshProto must have valid indices.
bool ParseSphericalMetadataXml(const std::string& xml, SphericalFrameLayout* layout);

// Writes the layout's projection, stereo mode, heading and pitch (roll and
// crop are not part of the format) and, for mesh layouts with one mesh for
// both eyes, that mesh.
bool SerializeSphericalMetadata(const SphericalFrameLayout& layout, std::string* xml);

}  // namespace tessaly

#endif  // VR_TESSALY_MEDIA_SPHERICAL_METADATA_H_
