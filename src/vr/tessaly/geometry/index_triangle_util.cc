/*
 * Turns a mesh's index list into separate triangles appended to the caller's vector, with strips
 * going through the second function.
 */
#include "vr/tessaly/geometry/index_triangle_util.h"

namespace tessaly {

void AppendAllTriangles(const Mesh& mesh, std::vector<IndexTriangle>* triangles) {
  switch (mesh.geometry_type()) {
    case Mesh::TRIANGLES: {
      // Integer division drops an incomplete tail: 7 indices give 2 triangles.
      const int count = mesh.indices_size() / 3;
      triangles->reserve(triangles->size() + count);
      for (int i = 0; i < count; ++i) {
        triangles->emplace_back(mesh.indices(3 * i), mesh.indices(3 * i + 1),
                                mesh.indices(3 * i + 2));
      }
      break;
    }
    case Mesh::TRIANGLE_STRIP: {
      const std::vector<unsigned> strip(mesh.indices().begin(), mesh.indices().end());
      AppendIndexTriangles(strip, triangles);
      break;
    }
    default:
      break;
  }
}

void AppendIndexTriangles(const std::vector<unsigned>& strip,
                          std::vector<IndexTriangle>* triangles) {
  for (size_t i = 2; i < strip.size(); ++i) {
    const unsigned a = strip[i - 2], b = strip[i - 1], c = strip[i];
    if (a == b || b == c || a == c) continue;
    // Every second triangle of a strip runs backwards, so its first two indices are swapped: 0, 1,
    // 2, 3 gives (0, 1, 2) and (2, 1, 3). The parity comes from the position in the strip, so
    // skipped triangles still count.
    if (i % 2 == 0) {
      triangles->emplace_back(a, b, c);
    } else {
      triangles->emplace_back(b, a, c);
    }
  }
}

}  // namespace tessaly
