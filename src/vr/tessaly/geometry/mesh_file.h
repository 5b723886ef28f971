// Mesh files: one serialized StereoMeshConfig per file. Reading checks that
// every index of each eye's mesh names one of its vertices, so a damaged or
// hostile file is refused here rather than read out of bounds later.
//
//   util::StatusOr<StereoMeshConfig> config = tessaly::ReadMeshFile(path);
//   if (!config.ok()) return config.status();
#ifndef VR_TESSALY_GEOMETRY_MESH_FILE_H_
#define VR_TESSALY_GEOMETRY_MESH_FILE_H_

#include <string>

#include "util/task/statusor.h"
#include "vr/tessaly/proto/projection.pb.h"

namespace tessaly {

// INVALID_ARGUMENT when the bytes are not a StereoMeshConfig or a mesh's
// indices leave its vertex table.
util::StatusOr<StereoMeshConfig> ParseMeshFile(const std::string& bytes);

// The file's error from the foundation's whole-file read, or ParseMeshFile's.
util::StatusOr<StereoMeshConfig> ReadMeshFile(const std::string& path);

}  // namespace tessaly

#endif  // VR_TESSALY_GEOMETRY_MESH_FILE_H_
