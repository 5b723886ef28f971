/*
 * Parses a stereo mesh configuration from bytes or from a whole file, and returns it only once the
 * indices of each eye mesh it holds are known to fit that mesh's vertices.
 */
#include "vr/tessaly/geometry/mesh_file.h"

#include "vr/pelton/common/file_util.h"
#include "vr/tessaly/geometry/mesh_util.h"

namespace tessaly {

util::StatusOr<StereoMeshConfig> ParseMeshFile(const std::string& bytes) {
  StereoMeshConfig config;
  if (!config.ParseFromString(bytes)) {
    return util::InvalidArgumentError("Mesh file does not hold a stereo mesh configuration");
  }
  // An absent eye mesh is skipped, not refused, so a configuration with neither eye still parses
  // successfully.
  if (config.has_left_eye_mesh()) {
    util::Status status = ValidateMeshIndices(config.left_eye_mesh());
    if (!status.ok()) return util::Annotate(status, "left eye mesh");
  }
  if (config.has_right_eye_mesh()) {
    util::Status status = ValidateMeshIndices(config.right_eye_mesh());
    if (!status.ok()) return util::Annotate(status, "right eye mesh");
  }
  return config;
}

util::StatusOr<StereoMeshConfig> ReadMeshFile(const std::string& path) {
  std::string bytes;
  util::Status status = file::GetContents(path, &bytes, file::Defaults());
  if (!status.ok()) return status;
  util::StatusOr<StereoMeshConfig> config = ParseMeshFile(bytes);
  // The path is added outside the eye label, so the caller learns both.
  if (!config.ok()) return util::Annotate(config.status(), path);
  return config;
}

}  // namespace tessaly
