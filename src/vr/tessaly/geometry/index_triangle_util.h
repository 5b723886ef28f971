// Expansion of a mesh's index list into triangles.
#ifndef VR_TESSALY_GEOMETRY_INDEX_TRIANGLE_UTIL_H_
#define VR_TESSALY_GEOMETRY_INDEX_TRIANGLE_UTIL_H_

#include <vector>

#include "vr/tessaly/geometry/index_triangle.h"
#include "vr/tessaly/proto/mesh.pb.h"

namespace tessaly {

// Appends the triangles of `mesh`: one per complete index triple for
// TRIANGLES, the strip's non-degenerate triangles for TRIANGLE_STRIP, nothing
// for other geometry types. Degenerate TRIANGLES entries are kept.
void AppendAllTriangles(const Mesh& mesh, std::vector<IndexTriangle>* triangles);

// Appends the triangles of a strip, keeping each one's winding and dropping
// those with two equal indices (the joins between strips).
void AppendIndexTriangles(const std::vector<unsigned>& strip,
                          std::vector<IndexTriangle>* triangles);

}  // namespace tessaly

#endif  // VR_TESSALY_GEOMETRY_INDEX_TRIANGLE_UTIL_H_
