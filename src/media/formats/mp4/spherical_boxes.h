// Box records of spherical (360/180 degree) video.
//
// Version 2 lives in the visual sample entry: `st3d` (stereo mode) and `sv3d`,
// which holds `svhd` and `proj`; `proj` holds the pose (`prhd`) and one
// projection, equirectangular (`equi`) or a mesh (`mshp`, also written as
// `ytmp`). Version 1 is a `uuid` box in the track holding RDF/XML.
//
//   std::unique_ptr<BoxReader> reader(
//       BoxReader::ReadConcatentatedBoxes(sv3d_body.data(), sv3d_body.size()));
//   SphericalVideo sv3d;
//   if (sv3d.Parse(reader.get()) && sv3d.projection.projection_type == FOURCC_EQUI) ...
#ifndef MEDIA_FORMATS_MP4_SPHERICAL_BOXES_H_
#define MEDIA_FORMATS_MP4_SPHERICAL_BOXES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "media/formats/mp4/box_reader.h"
#include "media/formats/mp4/pose_value.h"

namespace media {
namespace mp4 {

// ffcc8263-f855-4a93-8814-587a02521fdd, the extended type of the version-1 box.
extern const UUID kSphericalV1UiidId;

struct Stereoscopic3d : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_ST3D; }

  // As stored: 0 mono, 1 top-bottom, 2 left-right.
  uint8_t stereo_mode = 0;
};

struct SphericalVideoHeader : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_SVHD; }

  std::string metadata_source;
};

struct ProjectionHeader : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_PRHD; }

  static bool ParsePoseValue(BoxReader* reader, PoseValue* value);

  // Raw 16.16 degrees, not range-checked here.
  PoseValue yaw;
  PoseValue pitch;
  PoseValue roll;
};

// The common full-box word of the projection records.
struct ProjectionData : Box {
  bool Parse(BoxReader* reader) override = 0;

  uint8_t version = 0;
  uint32_t flags = 0;

 protected:
  bool ParseFullBoxHeader(BoxReader* reader);
};

struct EquirectangularProjection : ProjectionData {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_EQUI; }

  // Reads one uint32 bound as a fraction of 2^32 - 1.
  static bool ParseBoundValue(BoxReader* reader, double* value);

  // Fractions of the frame cropped away at each edge; top + bottom and
  // left + right are each below 1.
  double projection_bounds_top = 0;
  double projection_bounds_bottom = 0;
  double projection_bounds_left = 0;
  double projection_bounds_right = 0;
};

struct MeshProjection : ProjectionData {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_MSHP; }

  // The mesh-projection payload, undecoded.
  std::vector<uint8_t> payload;
};

// The same mesh box under its alternate code.
struct VidoraMeshProjection : ProjectionData {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_YTMP; }

  std::vector<uint8_t> payload;
};

struct Projection : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_PROJ; }

  ProjectionHeader header;
  // FOURCC_EQUI, FOURCC_MSHP or FOURCC_YTMP after a successful parse: the one
  // member below that was read.
  FourCC projection_type = FOURCC_NULL;
  EquirectangularProjection equirectangular;
  MeshProjection mesh;
  VidoraMeshProjection alternate_mesh;
};

struct SphericalVideo : Box {
  bool Parse(BoxReader* reader) override;
  FourCC BoxType() const override { return FOURCC_SV3D; }

  SphericalVideoHeader header;
  // projection_type stays FOURCC_NULL when there is no `proj`.
  Projection projection;
};

// The version-1 box: its body (RDF/XML) is kept as `data()`.
struct SphericalMetadataV1 : GenericBoxContents {
  SphericalMetadataV1() : GenericBoxContents(kSphericalV1UiidId) {}
};

}  // namespace mp4
}  // namespace media

#endif  // MEDIA_FORMATS_MP4_SPHERICAL_BOXES_H_
