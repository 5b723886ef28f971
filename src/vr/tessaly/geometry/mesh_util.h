// Geometry helpers over projection meshes: strip conversion, duplicate-vertex
// merging, tolerant comparison, texture flips, triangle orientation counts,
// and the index check that every mesh from outside must pass before use.
//
//   std::unique_ptr<Mesh> strip = tessaly::CloneWithTriangleStripGeometry(mesh);
//   util::Status s = tessaly::ValidateMeshIndices(mesh_from_file);
#ifndef VR_TESSALY_GEOMETRY_MESH_UTIL_H_
#define VR_TESSALY_GEOMETRY_MESH_UTIL_H_

#include <cstddef>
#include <memory>

#include "glm/vec3.hpp"
#include "util/task/status.h"
#include "vr/tessaly/proto/mesh.pb.h"

namespace tessaly {

// OK when every index names a vertex of the mesh; otherwise INVALID_ARGUMENT
// naming the first index that does not. Meshes read from files or decoded
// from metadata go through this before anything reads vertices through their
// indices.
util::Status ValidateMeshIndices(const Mesh& mesh);

// Sets v to 1 - v for every vertex (a vertex without texture coordinate gets
// (0, 1)).
void FlipTextureCoordinatesInV(Mesh* mesh);

// Counts the TRIANGLES mesh's triangles whose front faces `point` (towards)
// and those that do not (away, including degenerate ones). The mesh must be
// TRIANGLES and its indices valid (both checked).
void CountNormalDirections(const Mesh& mesh, const glm::vec3& point, size_t* towards,
                           size_t* away);

// True when every triangle faces the origin.
bool NormalsAllPointTowardsOrigin(const Mesh& mesh);

// A copy whose triangles form one TRIANGLE_STRIP; a strip is copied as is.
// Fans and unspecified geometry come out as a strip without indices.
std::unique_ptr<Mesh> CloneWithTriangleStripGeometry(const Mesh& mesh);

// A copy in which vertices agreeing within `tolerance` (>= 0, checked) in x,
// y, z, u and v are merged into the first of them and the indices rewritten.
// Indices without a vertex become 0.
std::unique_ptr<Mesh> CloneWithDuplicateVerticesRemoved(const Mesh& mesh, float tolerance);

// Same vertex count with each pair within `tolerance`, and the same
// triangles (any starting vertex, same winding) in the same order.
bool MeshesEquivalent(const Mesh& a, const Mesh& b, float tolerance);

}  // namespace tessaly

#endif  // VR_TESSALY_GEOMETRY_MESH_UTIL_H_
