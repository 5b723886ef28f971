/*
 * Reads spherical video boxes into plain records, one Parse per box type. Leaf records check their
 * full-box word and then read fields in stored order; containers scan their children first and
 * then pull out the ones they know by type. Failures travel up as false through the && chains, so
 * a bad child fails the whole parent, and fields read before the failure keep their new values.
 */
#include "media/formats/mp4/spherical_boxes.h"

namespace media {
namespace mp4 {

const UUID kSphericalV1UiidId = {0xFF, 0xCC, 0x82, 0x63, 0xF8, 0x55, 0x4A, 0x93,
                                 0x88, 0x14, 0x58, 0x7A, 0x02, 0x52, 0x1F, 0xDD};

bool Stereoscopic3d::Parse(BoxReader* reader) {
  return reader->ReadFullBoxHeader() && reader->Read1(&stereo_mode);
}

bool SphericalVideoHeader::Parse(BoxReader* reader) {
  return reader->ReadFullBoxHeader() && reader->ReadUTF8String(&metadata_source);
}

bool ProjectionHeader::ParsePoseValue(BoxReader* reader, PoseValue* value) {
  int32_t raw;
  // The read is signed, so -45 degrees, stored as -45 * 65536 = -2949120, keeps its sign.
  if (!reader->Read4s(&raw)) return false;
  *value = PoseValue(raw);
  return true;
}

bool ProjectionHeader::Parse(BoxReader* reader) {
  return reader->ReadFullBoxHeader() && ParsePoseValue(reader, &yaw) &&
         ParsePoseValue(reader, &pitch) && ParsePoseValue(reader, &roll);
}

bool ProjectionData::ParseFullBoxHeader(BoxReader* reader) {
  if (!reader->ReadFullBoxHeader()) return false;
  version = reader->version();
  flags = reader->flags();
  return true;
}

bool EquirectangularProjection::ParseBoundValue(BoxReader* reader, double* value) {
  uint32_t raw;
  if (!reader->Read4(&raw)) return false;
  *value = raw / 4294967295.0;
  return true;
}

bool EquirectangularProjection::Parse(BoxReader* reader) {
  // The four reads follow the stored order, so swapping them would swap the bounds.
  if (!ParseFullBoxHeader(reader) || !ParseBoundValue(reader, &projection_bounds_top) ||
      !ParseBoundValue(reader, &projection_bounds_bottom) ||
      !ParseBoundValue(reader, &projection_bounds_left) ||
      !ParseBoundValue(reader, &projection_bounds_right)) {
    return false;
  }
  // A crop must leave part of the frame.
  return projection_bounds_top + projection_bounds_bottom < 1.0 &&
         projection_bounds_left + projection_bounds_right < 1.0;
}

bool MeshProjection::Parse(BoxReader* reader) {
  return ParseFullBoxHeader(reader) && reader->ReadRemainingBytesInBuffer(&payload);
}

bool VidoraMeshProjection::Parse(BoxReader* reader) {
  return ParseFullBoxHeader(reader) && reader->ReadRemainingBytesInBuffer(&payload);
}

bool Projection::Parse(BoxReader* reader) {
  if (!reader->ScanChildren() || !reader->ReadChild(&header)) return false;
  // Order sets precedence when several projections are present. The type is assigned only after
  // the child parses, so a failed read leaves it unchanged.
  if (reader->HasChild(&equirectangular)) {
    if (!reader->ReadChild(&equirectangular)) return false;
    projection_type = FOURCC_EQUI;
  } else if (reader->HasChild(&mesh)) {
    if (!reader->ReadChild(&mesh)) return false;
    projection_type = FOURCC_MSHP;
  } else if (reader->HasChild(&alternate_mesh)) {
    if (!reader->ReadChild(&alternate_mesh)) return false;
    projection_type = FOURCC_YTMP;
  } else {
    MEDIA_LOG(ERROR, reader->media_log()) << "Failed to find supported projection in proj box.";
    return false;
  }
  return true;
}

bool SphericalVideo::Parse(BoxReader* reader) {
  // Either child may be absent, but one that is present must parse.
  return reader->ScanChildren() && reader->MaybeReadChild(&header) &&
         reader->MaybeReadChild(&projection);
}

}  // namespace mp4
}  // namespace media
