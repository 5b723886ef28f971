// Small meshes for tests and benchmarks, built in code.
#ifndef VR_TESSALY_GEOMETRY_TEST_MESHES_H_
#define VR_TESSALY_GEOMETRY_TEST_MESHES_H_

#include <cmath>
#include <initializer_list>

#include "vr/tessaly/proto/mesh.pb.h"

namespace tessaly {
namespace testing {

inline void AddVertex(Mesh* mesh, float x, float y, float z, float u, float v) {
  Mesh::Vertex* vertex = mesh->add_vertices();
  vertex->mutable_position()->set_x(x);
  vertex->mutable_position()->set_y(y);
  vertex->mutable_position()->set_z(z);
  vertex->mutable_texture_coordinate()->set_u(u);
  vertex->mutable_texture_coordinate()->set_v(v);
}

inline void AddIndices(Mesh* mesh, std::initializer_list<int> indices) {
  for (int i : indices) mesh->add_indices(i);
}

// A unit quad at z = -1 as two TRIANGLES (4 vertices, 6 indices).
inline Mesh MakeQuad() {
  Mesh mesh;
  mesh.set_geometry_type(Mesh::TRIANGLES);
  AddVertex(&mesh, -1, -1, -1, 0, 0);
  AddVertex(&mesh, 1, -1, -1, 1, 0);
  AddVertex(&mesh, 1, 1, -1, 1, 1);
  AddVertex(&mesh, -1, 1, -1, 0, 1);
  AddIndices(&mesh, {0, 1, 2, 0, 2, 3});
  return mesh;
}

// A part of a cylinder of `columns` x `rows` vertices as TRIANGLES, texture
// coordinates spanning the unit square. Positions repeat per column and row,
// as in projection meshes, so the coordinate table stays near 4 x (columns +
// rows) entries.
inline Mesh MakeGridMesh(int columns, int rows) {
  Mesh mesh;
  mesh.set_geometry_type(Mesh::TRIANGLES);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      const float u = columns > 1 ? static_cast<float>(c) / (columns - 1) : 0.0f;
      const float v = rows > 1 ? static_cast<float>(r) / (rows - 1) : 0.0f;
      const float angle = (u - 0.5f) * 3.14159265f;
      AddVertex(&mesh, std::sin(angle), v * 2 - 1, -std::cos(angle), u, v);
    }
  }
  // Triangles in the order of one strip per row (a0 d0 a1 d1 ...), as
  // projection meshes are usually laid out.
  for (int r = 0; r + 1 < rows; ++r) {
    for (int c = 0; c + 1 < columns; ++c) {
      const int a = r * columns + c, b = a + 1, d = a + columns, e = d + 1;
      AddIndices(&mesh, {a, d, b, b, d, e});
    }
  }
  return mesh;
}

}  // namespace testing
}  // namespace tessaly

#endif  // VR_TESSALY_GEOMETRY_TEST_MESHES_H_
