// Rebuilds a triangle list as one triangle strip, stitching separate strips
// with degenerate triangles so that every triangle keeps its winding.
#ifndef VR_TESSALY_GEOMETRY_TRIANGLE_STRIP_BUILDER_H_
#define VR_TESSALY_GEOMETRY_TRIANGLE_STRIP_BUILDER_H_

#include <memory>
#include <vector>

#include "vr/tessaly/geometry/index_triangle.h"

namespace tessaly {

// One strip whose expansion (AppendIndexTriangles) gives back every
// non-degenerate input triangle with its winding, in input order. One pass,
// constant work per triangle.
std::unique_ptr<std::vector<unsigned>> GetStripIndices(
    const std::vector<IndexTriangle>& triangles);

}  // namespace tessaly

#endif  // VR_TESSALY_GEOMETRY_TRIANGLE_STRIP_BUILDER_H_
