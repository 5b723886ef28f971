/*
 * Fits the accepted camera models to each eye's mesh in turn and settles on the first that passes
 * its checks. SanitizeMesh validates the options, clears the output and runs SanitizeOne on the
 * left eye, then the right. SanitizeOne checks the texture coordinates, derives a camera for the
 * type being tried, has GeometryError measure how far the mesh strays from it and, when an output
 * is wanted, builds a new mesh from that camera. The eyes are fitted independently, so their types
 * are compared only after both have passed.
 */
#include "vr/pelton/sfm/mesh_sanitizer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "absl/strings/str_format.h"
#include "glog/logging.h"
#include "vr/pelton/sfm/camera_from_mesh.h"
#include "vr/pelton/sfm/mesh_generation.h"

namespace vr_pelton {
namespace {

// Divides the worst vertex error by the smaller image side, so that one tolerance serves every
// image size: an error of 2 in a 4000 by 2000 image gives 0.001. An empty error list gives 0.
double GeometryError(const GeneralizedCamera& camera, const tessaly::Mesh& mesh) {
  double worst = 0;
  for (double e : ComputeReprojectionErrorsForMesh(camera, mesh)) {
    // Not std::max: a NaN must count as the worst error, not be skipped.
    if (!(e <= worst)) worst = e;
  }
  return worst / std::min(camera.ImageSizeX(), camera.ImageSizeY());
}

// Stops at the first type that passes, so the order of accepted_mesh_types decides between types
// that would both fit. On failure *type stays unknown and the output is not written.
int SanitizeOne(const SanitizeMeshOptions& options, const tessaly::Mesh& mesh,
                tessaly::Mesh* output, SanitizedMeshType* type) {
  *type = MESH_TYPE_UNKNOWN;
  // The range starts inverted so that the first vertex sets both ends. A mesh without vertices
  // keeps an extent of minus infinity and fails any finite coverage minimum below.
  double u_min = std::numeric_limits<double>::infinity(), u_max = -u_min;
  double v_min = u_min, v_max = -u_min;
  for (const auto& vertex : mesh.vertices()) {
    const double u = vertex.texture_coordinate().u(), v = vertex.texture_coordinate().v();
    // Written so that NaN fails as well.
    if (!(u >= -0.0001 && u <= 1.0001 && v >= -0.0001 && v <= 1.0001)) {
      LOG(ERROR) << "ERROR: texture coordinate should be within [0, 1], found: (" << u << ", " << v
                 << ")";
      return 3;
    }
    u_min = std::min(u_min, u), u_max = std::max(u_max, u);
    v_min = std::min(v_min, v), v_max = std::max(v_max, v);
  }
  LOG(INFO) << "Texture coordinate range: U = [" << u_min << ", " << u_max << "], V = [" << v_min
            << ", " << v_max << "].";
  // Each axis must reach the minimum by itself. With 0.75, U from 0.1 to 0.9 passes (0.8) and U
  // from 0.2 to 0.9 fails (0.7). The negated comparisons also refuse a NaN minimum.
  if (!(options.min_texture_coverage <= u_max - u_min) ||
      !(options.min_texture_coverage <= v_max - v_min)) {
    LOG(ERROR) << "ERROR: texture coordinates should cover [0, 1] x [0, 1]";
    return 3;
  }
  int code = 3;
  double best = std::numeric_limits<double>::infinity();
  bool first = true;
  SanitizedMeshType reported = MESH_TYPE_UNKNOWN;
  for (SanitizedMeshType tried : options.accepted_mesh_types) {
    double e = 0;
    std::unique_ptr<tessaly::Mesh> rebuilt;
    if (tried == MESH_TYPE_FISHEYE) {
      vision::sfm::ViewMetadata meta = GetViewMetadataTemplateForCameraFromMesh(1, 1);
      meta.projection_type = vision::sfm::ProjectionType::FISHEYE;
      // max_fit_vertices limits the fit only; the error further down is measured against the whole
      // mesh.
      std::unique_ptr<vision::sfm::Camera> camera =
          CameraFromMeshWithVertexSubsampling(mesh, meta, options.max_fit_vertices);
      if (camera == nullptr) {
        code = 3;
      } else {
        e = GeometryError(*GeneralizedCamera::CreateSimplePinholeCamera(*camera), mesh);
        double aa[3];
        camera->GetOrientationAsAngleAxis(aa);
        const double quarter = M_PI / 2;
        // Takes away the nearest whole number of quarter turns, leaving z within an eighth of a
        // turn of zero. For aa[2] = 1.60 the quotient rounds to 1 and z is about 0.029, inside a
        // tolerance of 0.05.
        const double z = aa[2] - std::round(aa[2] / quarter) * quarter;
        const double k[3] = {camera->RadialDistortion1(), camera->RadialDistortion2(),
                             camera->RadialDistortion3()};
        // Comparing squares is valid because SanitizeMesh has refused negative tolerances.
        // Orientation is tested before distortion and fit, so a camera that fails several tests
        // reports the first.
        if (!(options.orientation_tolerance * options.orientation_tolerance >=
              aa[0] * aa[0] + aa[1] * aa[1] + z * z)) {
          LOG(ERROR) << absl::StrFormat("Invalid camera orientation: (%f, %f, %f)", aa[0], aa[1],
                                        aa[2]);
          code = 2;
        } else if (!(std::fabs(k[0]) <= options.max_radial_distortion &&
                     std::fabs(k[1]) <= options.max_radial_distortion &&
                     std::fabs(k[2]) <= options.max_radial_distortion)) {
          LOG(ERROR) << absl::StrFormat("Invalid radial distortion: (%f, %f, %f)", k[0], k[1],
                                        k[2]);
          code = 5;
        } else if (!(e <= options.vertex_fit_tolerance)) {
          code = 3;
        } else {
          code = 0;
          // Without an output nothing is rebuilt, so a check-only call can return 0 where a call
          // with an output fails on the rebuild.
          if (output != nullptr) {
            rebuilt =
                CreateMeshForCamera(*camera, options.output_mesh_columns, options.output_mesh_rows);
            if (rebuilt == nullptr) {
              LOG(ERROR) << "ERROR: failed to re-create mesh.";
              code = 3;
            }
          }
        }
      }
    } else {
      // Whatever is neither fisheye nor cropped equirect is tried as foveated here, so a new enum
      // value needs its own branch.
      std::unique_ptr<GeneralizedCamera> camera =
          tried == MESH_TYPE_CROPPED_EQUIRECT
              ? CroppedEquirectCameraFromMesh(mesh)
              : FoveatedCameraFromMesh(mesh, options.min_foveation_ratio,
                                       options.max_foveation_ratio);
      if (camera == nullptr) {
        code = 2;
      } else {
        e = GeometryError(*camera, mesh);
        if (!(e <= options.vertex_fit_tolerance)) {
          code = 3;
        } else {
          code = 0;
          if (output != nullptr) {
            rebuilt = CreateFullImageMeshForGeneralizedCamera(*camera, options.output_mesh_columns,
                                                              options.output_mesh_rows);
            if (rebuilt == nullptr) {
              LOG(ERROR) << "ERROR: failed to re-create mesh.";
              code = 3;
            }
          }
        }
      }
    }
    if (code == 0) {
      *type = tried;
      // Swapping hands over the rebuilt mesh without copying it; the output's former contents are
      // freed with `rebuilt`.
      if (output != nullptr) output->Swap(rebuilt.get());
      LOG(INFO) << "Acceptable mesh geometry error : " << e;
      return 0;
    }
    if (first || e < best) {
      best = e;
      reported = tried;
      first = false;
    }
  }
  // The code returned below is the one left by the last type tried.
  LOG(ERROR) << "ERROR: mesh sanitization failed. Geometry error = " << best << " for "
             << SanitizedMeshTypeToString(reported);
  return code;
}

}  // namespace

std::string SanitizedMeshTypeToString(const SanitizedMeshType& type) {
  switch (type) {
    case MESH_TYPE_FISHEYE:
      return "MESH_TYPE_FISHEYE";
    case MESH_TYPE_CROPPED_EQUIRECT:
      return "MESH_TYPE_CROPPED_EQUIRECT";
    case MESH_TYPE_FOVEATED:
      return "MESH_TYPE_FOVEATED";
    default:
      return "MESH_TYPE_UNKNOWN";
  }
}

// Invalid options return before anything is written. Later failures leave *mesh_type unknown, but
// the output may already hold the left mesh, so callers must use it only when the result is 0. An
// input with neither mesh returns 0 with the type unknown.
int SanitizeMesh(const SanitizeMeshOptions& options, const tessaly::StereoMeshConfig& input,
                 tessaly::StereoMeshConfig* output, SanitizedMeshType* mesh_type) {
  CHECK(mesh_type != nullptr) << "'mesh_type' Must be non NULL";
  if (options.output_mesh_columns < 2 || options.output_mesh_columns > 200 ||
      options.output_mesh_rows < 2 || options.output_mesh_rows > 200) {
    LOG(ERROR) << "Invalid output mesh resolution.";
    return 1;
  }
  // Written as a negation so that NaN is refused along with negative values; the same holds for
  // the orientation tolerance.
  if (!(options.vertex_fit_tolerance >= 0)) {
    LOG(ERROR) << "Invalid vertex_fit_tolerance.";
    return 1;
  }
  if (!(options.orientation_tolerance >= 0)) {
    LOG(ERROR) << "Invalid orientation_tolerance.";
    return 1;
  }
  if (options.accepted_mesh_types.empty()) {
    LOG(ERROR) << "accepted_mesh_types cannot be empty.";
    return 1;
  }
  for (SanitizedMeshType t : options.accepted_mesh_types) {
    if (t == MESH_TYPE_UNKNOWN) {
      LOG(ERROR) << "accepted_mesh_types cannot include MESH_TYPE_UNKNOWN.";
      return 1;
    }
  }
  // The output must not be the same object as the input, since clearing it would empty the meshes
  // before they are read.
  if (output != nullptr) output->Clear();
  *mesh_type = MESH_TYPE_UNKNOWN;
  SanitizedMeshType left = MESH_TYPE_UNKNOWN, right = MESH_TYPE_UNKNOWN;
  if (input.has_left_eye_mesh()) {
    const int code =
        SanitizeOne(options, input.left_eye_mesh(),
                    output != nullptr ? output->mutable_left_eye_mesh() : nullptr, &left);
    if (code != 0) return code;
  }
  if (input.has_right_eye_mesh()) {
    const int code =
        SanitizeOne(options, input.right_eye_mesh(),
                    output != nullptr ? output->mutable_right_eye_mesh() : nullptr, &right);
    if (code != 0) return code;
    if (input.has_left_eye_mesh() && left != right) {
      LOG(ERROR) << "Left and right mesh are of different geometry type";
      return 4;
    }
  }
  *mesh_type = input.has_right_eye_mesh() ? right : left;
  return 0;
}

}  // namespace vr_pelton
