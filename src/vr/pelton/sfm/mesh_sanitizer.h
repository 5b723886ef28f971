// Recognises which camera model a stereo pair of projection meshes follows
// (fisheye lens, cropped equirectangular panorama or foveated panorama),
// checks that the model reproduces each mesh closely enough and optionally
// rebuilds clean meshes from the fitted cameras.
//
//   SanitizedMeshType type;
//   int code = SanitizeMesh(options, input, &clean, &type);
//   if (code != 0) return util::InvalidArgumentError(absl::StrCat("... Error: ", code));
//
// Codes: 0 sanitised; 1 invalid options; 2 no camera model derived, or the
// fitted fisheye camera is rotated; 3 the fit is too loose, the texture
// coordinates are invalid, or a rebuilt mesh could not be made; 4 the two
// meshes are of different types; 5 too much radial distortion.
#ifndef VR_PELTON_SFM_MESH_SANITIZER_H_
#define VR_PELTON_SFM_MESH_SANITIZER_H_

#include <string>
#include <vector>

#include "vr/tessaly/proto/mesh.pb.h"
#include "vr/tessaly/proto/projection.pb.h"

namespace vr_pelton {

enum SanitizedMeshType {
  MESH_TYPE_UNKNOWN = 0,
  MESH_TYPE_FISHEYE = 1,
  MESH_TYPE_CROPPED_EQUIRECT = 2,
  MESH_TYPE_FOVEATED = 3,
};

struct SanitizeMeshOptions {
  // Tried in this order.
  std::vector<SanitizedMeshType> accepted_mesh_types = {MESH_TYPE_CROPPED_EQUIRECT,
                                                        MESH_TYPE_FISHEYE, MESH_TYPE_FOVEATED};
  // Radians a fitted fisheye camera may be turned, beyond whole quarter
  // turns about its axis.
  double orientation_tolerance = 0.05;
  double max_radial_distortion = 1.0;
  // Largest vertex error as a fraction of the smaller image side.
  double vertex_fit_tolerance = 0.0019444444444444444;
  int max_fit_vertices = 400;
  double min_texture_coverage = 0.75;
  int output_mesh_columns = 20;  // 2 to 200
  int output_mesh_rows = 20;     // 2 to 200
  double min_foveation_ratio = 1.0;
  double max_foveation_ratio = 10.0;
};

// `output` may be null (check only); `mesh_type` must not be.
int SanitizeMesh(const SanitizeMeshOptions& options, const tessaly::StereoMeshConfig& input,
                 tessaly::StereoMeshConfig* output, SanitizedMeshType* mesh_type);

std::string SanitizedMeshTypeToString(const SanitizedMeshType& type);

}  // namespace vr_pelton

#endif  // VR_PELTON_SFM_MESH_SANITIZER_H_
