// Turns a user's choice of projection into a spherical-metadata injection:
// an equirectangular field of view (written as equirectangular boxes or as a
// pair of meshes covering that area), a mesh file, or another video whose
// version-2 spherical metadata is copied. Also the reverse: writing the
// meshes of a video's metadata to a mesh file.
//
//   InjectMeshOptions options;
//   options.input_video_path = "in.mp4";
//   options.output_video_path = "out.mp4";
//   options.inject_equirect = {180, 180};
//   options.stereo_mode = dioptra::kLeftRight;
//   util::Status s = InjectMesh(options);
//
// Mesh files hold one serialized tessaly::StereoMeshConfig and nothing else.
#ifndef VR_PELTON_EDITOR_INJECT_MESH_H_
#define VR_PELTON_EDITOR_INJECT_MESH_H_

#include <functional>
#include <string>

#include "atoms/atom_st3d.h"
#include "util/task/status.h"
#include "vr/pelton/video/mp4/spherical_inject.h"
#include "vr/tessaly/proto/projection.pb.h"

namespace vr_pelton {
namespace lathe {

struct InjectMeshOptions {
  // The video to receive the metadata; required.
  std::string input_video_path;
  // The projection source: a mesh file (extension "mesh", any case) or a
  // video whose version-2 spherical metadata is copied; may be empty.
  std::string input_mesh_path;
  // Where the rewritten video goes; required. May name the input.
  std::string output_video_path;
  // Angular size in degrees of an equirectangular frame; set when both are
  // above 0. Exactly one of this and `input_mesh_path` must be given.
  struct {
    double fov_x = 0;
    double fov_y = 0;
  } inject_equirect;
  // With `inject_equirect` and no mesh path: write two meshes covering the
  // cropped equirectangular area instead of equirectangular boxes.
  bool inject_equirect_as_mesh = false;
  // Frame packing to declare (a projection source video brings its own).
  dioptra::StereoMode stereo_mode = dioptra::kMono;
  // Allow replacing version-2 metadata the input already has.
  bool overwrite_projection_metadata = false;
  // Also write the version-1 XML. Sources that give no field of view (mesh
  // files, mesh projections) get version 2 only, with a log line saying why.
  bool inject_v1 = false;
  // Runs with `output_video_path` the moment it holds a new file (a rewrite
  // where the file lies mostly makes none); empty: none.
  std::function<void(const std::string& output)> on_placed;
};

// OK, or the first error: INVALID_ARGUMENT for missing paths or sources,
// FAILED_PRECONDITION for existing metadata without overwrite and unreadable
// sources, or the injection's own status. Nothing touches the output before
// the injection itself.
util::Status InjectMesh(const InjectMeshOptions& options);

// Writes the two meshes of a mesh-projection video to a mesh file.
util::Status ExtractMesh(const std::string& input_video_path,
                         const std::string& output_mesh_path);

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_INJECT_MESH_H_
