/*
 * Writes spherical projection metadata into a copy of a video, or saves the meshes a video carries
 * to a file. InjectMesh takes its projection from exactly one source: an equirectangular field of
 * view, a mesh file, or another video's metadata. It gathers everything in one
 * InjectSphericalMetadataOptions, and each successful path ends in InjectSphericalMetadata, with
 * mesh paths going through InjectMeshes first. The stereo mode in those options has to be final
 * before SetMesh runs, because it decides how many meshes are passed on.
 */
#include "vr/pelton/editor/inject_mesh.h"

#include <cmath>
#include <memory>

#include "absl/strings/ascii.h"
#include "base/stringprintf.h"
#include "glog/logging.h"
#include "vr/pelton/common/path.h"
#include "vr/pelton/editor/util/lathe_util.h"
#include "vr/pelton/sfm/mesh_generation.h"
#include "vr/pelton/stitch/pano_crop.h"
#include "vr/pelton/video/mp4/parse_pelton_video_metadata.h"
#include "vr/pelton/video/mp4/proto_file.h"
#include "vr/tessaly/geometry/mesh_file.h"

namespace vr_pelton {
namespace lathe {
namespace {

constexpr int kEquirectMeshSamples = 40;

// NaN compares false, so a NaN angle is not set.
bool EquirectSet(const InjectMeshOptions& options) {
  return options.inject_equirect.fov_x > 0 && options.inject_equirect.fov_y > 0;
}

// The injection takes one mesh for a mono video and two (left, right) for
// stereo; a mono video shows its left-eye mesh.
void SetMesh(const tessaly::StereoMeshConfig& config, InjectSphericalMetadataOptions* options) {
  // Reads options->stereo_mode, so the caller must have set it already.
  options->meshes.clear();
  options->meshes.push_back(config.left_eye_mesh());
  if (options->stereo_mode != dioptra::kMono) options->meshes.push_back(config.right_eye_mesh());
}

// The meshes of a mesh layout (which names both eyes; the right one is the
// left one for a single mesh).
tessaly::StereoMeshConfig MeshConfigFromLayout(const tessaly::SphericalFrameLayout& layout) {
  tessaly::StereoMeshConfig config;
  const tessaly::MeshReference& mesh = layout.mesh();
  // An eye without a mesh leaves its field in the config unset.
  if (!mesh.left().empty()) *config.mutable_left_eye_mesh() = *mesh.left().mesh();
  if (!mesh.right().empty()) *config.mutable_right_eye_mesh() = *mesh.right().mesh();
  return config;
}

// Meshes carry no field of view, so the version-1 XML (an equirectangular
// crop) cannot describe them unless the request gave one.
util::Status InjectMeshes(InjectSphericalMetadataOptions* options) {
  if (options->inject_v1 && !(options->fov_x > 0 && options->fov_y > 0)) {
    LOG(WARNING) << "No field of view is known for the meshes of " << options->input_path
                 << "; writing spherical v2 metadata only";
    // Both angles are cleared together, so a request with only one positive angle does not pass on
    // half a field of view. This changes the caller's options.
    options->inject_v1 = false;
    options->fov_x = options->fov_y = 0;
  }
  return InjectSphericalMetadata(*options);
}

}  // namespace

util::Status InjectMesh(const InjectMeshOptions& options) {
  if (options.input_video_path.empty()) {
    return util::InvalidArgumentError("input_video_path must be specified");
  }
  if (options.output_video_path.empty()) {
    return util::InvalidArgumentError("output_video_path must be specified");
  }
  const bool equirect = EquirectSet(options);
  // The two sides are equal when both sources are given or when neither is, so this one test
  // refuses both mistakes.
  if (equirect == !options.input_mesh_path.empty()) {
    return util::InvalidArgumentError("Either input_mesh_path or inject_equirect must be specified");
  }

  InjectSphericalMetadataOptions inject;
  inject.input_path = options.input_video_path;
  inject.output_path = options.output_video_path;
  if (options.on_placed) {
    // Captures `options` by reference, so this callback may run only while InjectMesh is still on
    // the stack. It reports the output path the caller asked for.
    inject.on_placed = [&options] { options.on_placed(options.output_video_path); };
  }
  inject.stereo_mode = options.stereo_mode;
  inject.inject_v1 = options.inject_v1;

  // The input is parsed only when something needs it: version 1 metadata needs the picture size,
  // and without the overwrite option any existing projection has to be detected.
  if (options.inject_v1 || !options.overwrite_projection_metadata) {
    ParsePeltonVideoMetadataOptions read;
    read.parse_camera_motion = false;
    std::unique_ptr<PeltonVideoMetadata> metadata =
        ParsePeltonVideoMetadata(options.input_video_path, read);
    if (metadata != nullptr) {
      if (!options.overwrite_projection_metadata && metadata->spherical_layout != nullptr) {
        return util::FailedPreconditionError(
            "Input video already contains spherical v2 metadata, but overwrite mesh option was "
            "not specified");
      }
      if (options.inject_v1) {
        inject.width = metadata->width;
        inject.height = metadata->height;
        // With a mesh source these are not both positive, because the check above allows one
        // source only. InjectMeshes then turns version 1 off.
        inject.fov_x = options.inject_equirect.fov_x;
        inject.fov_y = options.inject_equirect.fov_y;
      }
    }
  }

  // The plain case: the field of view is written as it is, without building meshes.
  if (!options.inject_equirect_as_mesh && equirect) {
    inject.fov_x = options.inject_equirect.fov_x;
    inject.fov_y = options.inject_equirect.fov_y;
    return InjectSphericalMetadata(inject);
  }

  if (!options.input_mesh_path.empty()) {
    const std::string path = options.input_mesh_path;
    // The extension is compared in lower case, so "A.MESH" also counts as a mesh file. A path with
    // any other extension is read as a video whose metadata is copied.
    if (absl::AsciiStrToLower(std::string(file::Extension(path))) == "mesh") {
      // Read with the index checks, so a damaged file cannot make the mesh
      // encoder read past a vertex table.
      util::StatusOr<tessaly::StereoMeshConfig> config = tessaly::ReadMeshFile(path);
      if (!config.ok()) {
        LOG(ERROR) << "Failed to read mesh from file: " << path << " (" << config.status() << ")";
        return util::FailedPreconditionError("Failed to read mesh from file");
      }
      SetMesh(config.value(), &inject);
      return InjectMeshes(&inject);
    }
    ParsePeltonVideoMetadataOptions read;
    read.parse_camera_motion = false;
    std::unique_ptr<PeltonVideoMetadata> source = ParsePeltonVideoMetadata(path, read);
    if (source == nullptr || source->spherical_layout == nullptr) {
      LOG(ERROR) << "Unable to extract Projection data from file: " << path;
      return util::FailedPreconditionError("Unable to extract Projection data from file");
    }
    const tessaly::SphericalFrameLayout& layout = *source->spherical_layout;
    // The source video's stereo mode replaces the requested one, since its layout was made for it.
    // A .mesh file, by contrast, is used with the mode from the options.
    util::Status converted = ConvertStereoMode(layout.stereo_mode(), &inject.stereo_mode);
    if (!converted.ok()) {
      // The error space and code are kept so that callers can still tell the cause, and only the
      // text gains the path.
      return util::MakeStatus(converted.error_space(), converted.code(),
                              "Bad stereo mode in metadata for " + path + ": " +
                                  std::string(converted.message()));
    }
    switch (layout.projection()) {
      case tessaly::EQUIRECTANGULAR: {
        const tessaly::SphericalFrameLayout::EquirectCrop& crop = layout.equirect_crop();
        // The crop values are fractions of the full panorama cut from each side. With left and
        // right at 0.25, half of 360 remains, so fov_x is 180. Without a crop at the top or
        // bottom, fov_y is the full 180.
        inject.fov_x = (1 - crop.left - crop.right) * 360;
        inject.fov_y = (1 - crop.top - crop.bottom) * 180;
        return InjectSphericalMetadata(inject);
      }
      case tessaly::MESH: {
        // Must follow ConvertStereoMode above, as the converted mode decides whether the right
        // eye's mesh is used.
        SetMesh(MeshConfigFromLayout(layout), &inject);
        return InjectMeshes(&inject);
      }
      default:
        LOG(ERROR) << StringPrintf(
            "Unsupported projection type (%d) found in projection source file: %s",
            static_cast<int>(layout.projection()), path.c_str());
        return util::FailedPreconditionError(
            StringPrintf("Unsupported projection type (%d) found in projection source",
                         static_cast<int>(layout.projection())));
    }
  }

  // An equirectangular area as meshes: a crop centred on a panorama of 100
  // units per degree.
  PanoCrop crop;
  crop.full_width = 36000;
  crop.full_height = 18000;
  // Rounded, not truncated, so a product that lands just under a whole number is not cut by one
  // unit. A field of view of 180 degrees gives 18000 of the 36000 units.
  crop.crop_width = static_cast<int32_t>(std::round(options.inject_equirect.fov_x * 100));
  crop.crop_height = static_cast<int32_t>(std::round(options.inject_equirect.fov_y * 100));
  // Starting at minus half the angle centres the area on zero: 180 degrees runs from -90 to 90.
  crop.yaw_start = -options.inject_equirect.fov_x / 2;
  crop.pitch_start = -options.inject_equirect.fov_y / 2;
  std::unique_ptr<tessaly::Mesh> left =
      CreateMeshForCroppedEquirect(crop, kEquirectMeshSamples, kEquirectMeshSamples);
  // Both eyes are built from the same crop. SetMesh passes on only the left mesh when the video is
  // mono.
  std::unique_ptr<tessaly::Mesh> right =
      CreateMeshForCroppedEquirect(crop, kEquirectMeshSamples, kEquirectMeshSamples);
  if (left == nullptr || right == nullptr) {
    return util::InvalidArgumentError("Cannot build meshes for the field of view " +
                                      crop.ToString());
  }
  tessaly::StereoMeshConfig config;
  *config.mutable_left_eye_mesh() = *left;
  *config.mutable_right_eye_mesh() = *right;
  SetMesh(config, &inject);
  return InjectMeshes(&inject);
}

// Reads the metadata of a video and saves its meshes, failing if there is no spherical layout or
// if its projection is not a mesh. Nothing is written before these checks pass.
util::Status ExtractMesh(const std::string& input_video_path,
                         const std::string& output_mesh_path) {
  if (input_video_path.empty()) {
    return util::InvalidArgumentError("No input video file specified");
  }
  if (output_mesh_path.empty()) {
    return util::InvalidArgumentError("No output mesh file specified");
  }
  ParsePeltonVideoMetadataOptions read;
  read.parse_camera_motion = false;
  std::unique_ptr<PeltonVideoMetadata> metadata = ParsePeltonVideoMetadata(input_video_path, read);
  if (metadata == nullptr || metadata->spherical_layout == nullptr) {
    LOG(ERROR) << "Failed to extract mesh from file: " << input_video_path;
    return util::FailedPreconditionError("Failed to extract mesh from file");
  }
  const tessaly::SphericalFrameLayout& layout = *metadata->spherical_layout;
  if (layout.projection() != tessaly::MESH) {
    return util::FailedPreconditionError("Only mesh spherical v2 metadata currently supported");
  }
  // The message written is a StereoMeshConfig, the same type that InjectMesh gets from
  // ReadMeshFile for a .mesh path.
  if (!vr_glimmin::proto::WriteProtoToFile(MeshConfigFromLayout(layout), output_mesh_path)) {
    LOG(ERROR) << "Failed to write mesh to file: " << output_mesh_path;
    return util::FailedPreconditionError("Failed to write mesh to file");
  }
  return util::OkStatus();
}

}  // namespace lathe
}  // namespace vr_pelton
