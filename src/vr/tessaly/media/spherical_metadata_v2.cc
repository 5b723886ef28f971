#include "vr/tessaly/media/spherical_metadata_v2.h"

#include <memory>

#include "glog/logging.h"
#include "media/formats/mp4/box_reader.h"
#include "media/formats/mp4/spherical_boxes.h"
#include "trevis/events.h"
#include "vr/tessaly/common/math_util.h"
#include "vr/tessaly/projection_codec/mesh_decoder_sink.h"

namespace tessaly {
namespace {

// The trace site's name, registered once per process.
constexpr char kTraceSignature[] =
    "bool tessaly::ParseSphericalMetadataV2(tessaly::StereoMode, const "
    "std::vector<std::uint8_t> &, tessaly::SphericalFrameLayout *)";

// The first mesh box belongs to the left eye; one box serves both eyes. The
// stereo mode is taken as given: the file's `st3d` decides it, not the
// number of meshes.
bool CreateLayoutFromMeshes(StereoMode stereo_mode, const glm::mat3& rotation,
                            const std::vector<MeshCollection>& collections,
                            SphericalFrameLayout* layout) {
  // Collections completed before a decoder fault are used as they are; only
  // a missing first mesh leaves nothing to show.
  if (collections.empty() || collections[0].meshes.empty()) {
    return false;
  }

  // One box per eye at most.
  if (collections.size() > 2) {
    LOG(ERROR) << "Video contains more than 2 mesh boxes";
    return false;
  }

  // Each box holds the one mesh of its eye.
  if (collections[0].meshes.size() > 1) {
    LOG(ERROR) << "Mesh collection contains more than 1 vertex list, which is unsupported";
    return false;
  }

  const SingleMeshReference left(collections[0].meshes[0]);
  SingleMeshReference right = left;
  if (collections.size() == 2) {
    if (collections[1].meshes.size() > 1) {
      LOG(ERROR) << "Mesh collection contains more than 1 vertex list, which is unsupported";
      return false;
    }
    if (collections[1].meshes.empty()) return false;
    right = SingleMeshReference(collections[1].meshes[0]);
  }

  *layout = SphericalFrameLayout::CreateMesh(rotation, MeshReference(left, right), stereo_mode);
  return true;
}

}  // namespace

bool ParseSphericalMetadataV2(StereoMode stereo_mode, const std::vector<uint8_t>& sv3d_content,
                              SphericalFrameLayout* layout) {
  static const int32_t trace_id = trevis::internal::DefineScopeSite(kTraceSignature);
  trevis::AutoScopeIf<true> trace_scope(&trace_id);

  // A box reader addresses at most INT32_MAX bytes; no `sv3d` that a movie
  // box can hold is larger.
  if (sv3d_content.size() > static_cast<size_t>(INT32_MAX)) return false;
  std::unique_ptr<media::mp4::BoxReader> reader(media::mp4::BoxReader::ReadConcatentatedBoxes(
      sv3d_content.data(), static_cast<int>(sv3d_content.size())));
  media::mp4::SphericalVideo sv3d;
  if (!sv3d.Parse(reader.get())) return false;

  const media::mp4::ProjectionHeader& pose = sv3d.projection.header;
  const double yaw = pose.yaw.ToDegreesD();
  const double pitch = pose.pitch.ToDegreesD();
  const double roll = pose.roll.ToDegreesD();
  // The bounds are the pose's own range; only values outside it are refused.
  // Each angle is checked on its own, yaw first; the first one out of range
  // is the one reported.
  if (yaw < -180 || yaw > 180) {
    LOG(ERROR) << "Invalid yaw value : " << yaw;
    return false;
  }

  if (pitch < -90 || pitch > 90) {
    LOG(ERROR) << "Invalid pitch value : " << pitch;
    return false;
  }

  if (roll < -180 || roll > 180) {
    LOG(ERROR) << "Invalid roll value : " << roll;
    return false;
  }

  const glm::mat3 rotation = EulerDegreesToMat3(yaw, pitch, roll);

  switch (static_cast<uint32_t>(sv3d.projection.projection_type)) {
    case media::mp4::FOURCC_YTMP:
    case media::mp4::FOURCC_MSHP: {
      const bool alternate = sv3d.projection.projection_type == media::mp4::FOURCC_YTMP;
      const media::mp4::ProjectionData& box =
          alternate ? static_cast<const media::mp4::ProjectionData&>(sv3d.projection.alternate_mesh)
                    : sv3d.projection.mesh;
      const std::vector<uint8_t>& payload =
          alternate ? sv3d.projection.alternate_mesh.payload : sv3d.projection.mesh.payload;
      std::vector<MeshCollection> collections;
      MeshDecoderSink::DecodeBoxContents(box.version, box.flags, payload.data(), payload.size(),
                                         &collections);
      return CreateLayoutFromMeshes(stereo_mode, rotation, collections, layout);
    }
    case media::mp4::FOURCC_EQUI: {
      const media::mp4::EquirectangularProjection& equi = sv3d.projection.equirectangular;
      const SphericalFrameLayout::EquirectCrop crop(
          equi.projection_bounds_top, equi.projection_bounds_bottom,
          equi.projection_bounds_left, equi.projection_bounds_right);
      *layout = SphericalFrameLayout::CreateEquirectangular(rotation, stereo_mode, crop);
      return true;
    }
    default:
      return true;
  }
}

}  // namespace tessaly
