/*
 * Checks, rewrites and compares projection meshes whose triangles are given as indices into a
 * vertex list. Strip conversion and comparison first expand the indices through
 * AppendAllTriangles, while merging and comparison both treat a vertex as five floats: x, y, z, u
 * and v. The two cloning functions leave their input alone and return a new mesh; the texture flip
 * changes the mesh it is given.
 */
#include "vr/tessaly/geometry/mesh_util.h"

#include <cmath>
#include <map>
#include <vector>

#include "base/stringprintf.h"
#include "glm/geometric.hpp"
#include "glog/logging.h"
#include "vr/tessaly/geometry/index_triangle_util.h"
#include "vr/tessaly/geometry/triangle_strip_builder.h"

namespace tessaly {
namespace {

glm::vec3 PositionOf(const Mesh& mesh, unsigned index) {
  // Callers pass a signed index, and converting it to unsigned turns -1 into 4294967295, so this
  // single comparison stops negative and too large values alike.
  CHECK_LT(index, static_cast<unsigned>(mesh.vertices_size()));
  const Mesh::Vertex::Position& p = mesh.vertices(index).position();
  return glm::vec3(p.x(), p.y(), p.z());
}

void VertexComponents(const Mesh::Vertex& v, float out[5]) {
  out[0] = v.position().x();
  out[1] = v.position().y();
  out[2] = v.position().z();
  out[3] = v.texture_coordinate().u();
  out[4] = v.texture_coordinate().v();
}

// Orders vertices component by component, treating components within the
// tolerance as equal, so that near-duplicates land on one map entry.
class VertexLessThan {
 public:
  explicit VertexLessThan(float tolerance) : tolerance_(tolerance) {}
  bool operator()(const Mesh::Vertex& a, const Mesh::Vertex& b) const {
    float ca[5], cb[5];
    VertexComponents(a, ca);
    VertexComponents(b, cb);
    for (int i = 0; i < 5; ++i) {
      if (!(std::fabs(ca[i] - cb[i]) <= tolerance_)) return ca[i] < cb[i];
    }
    return false;
  }

 private:
  float tolerance_;
};

}  // namespace

util::Status ValidateMeshIndices(const Mesh& mesh) {
  const int vertex_count = mesh.vertices_size();
  for (int i = 0; i < mesh.indices_size(); ++i) {
    const int32_t index = mesh.indices(i);
    if (index < 0 || index >= vertex_count) {
      return util::InvalidArgumentError(StringPrintf(
          "Mesh index %d at position %d is outside the mesh's %d vertices", index, i,
          vertex_count));
    }
  }
  return util::OkStatus();
}

void FlipTextureCoordinatesInV(Mesh* mesh) {
  for (Mesh::Vertex& vertex : *mesh->mutable_vertices()) {
    Mesh::Vertex::TextureCoordinate* tc = vertex.mutable_texture_coordinate();
    // Writing u back marks the field as present. For a vertex that had no coordinate, the mutable
    // accessor has just created an empty one, and without this line its required u would stay
    // unset.
    tc->set_u(tc->u());
    tc->set_v(1.0f - tc->v());
  }
}

void CountNormalDirections(const Mesh& mesh, const glm::vec3& point, size_t* towards,
                           size_t* away) {
  CHECK_EQ(Mesh::TRIANGLES, mesh.geometry_type()) << "Only TRIANGLES geometry supported for now";
  *towards = 0;
  *away = 0;
  for (int i = 0; i + 2 < mesh.indices_size(); i += 3) {
    const glm::vec3 a = PositionOf(mesh, mesh.indices(i));
    const glm::vec3 b = PositionOf(mesh, mesh.indices(i + 1));
    const glm::vec3 c = PositionOf(mesh, mesh.indices(i + 2));
    // Negative when the normal points against the direction from `point` to the triangle. For
    // (-1,-1,-1), (1,-1,-1), (1,1,-1) seen from the origin, the cross product is (0,0,4) and its
    // dot product with (1,1,-1) is -4, so the triangle counts as towards.
    const float s = glm::dot(c - point, glm::cross(b - a, c - a));
    if (s < 0) {
      ++*towards;
    } else {
      ++*away;
    }
  }
}

bool NormalsAllPointTowardsOrigin(const Mesh& mesh) {
  size_t towards, away;
  CountNormalDirections(mesh, glm::vec3(0, 0, 0), &towards, &away);
  // A mesh without triangles has nothing facing away and so gives true.
  return away == 0;
}

std::unique_ptr<Mesh> CloneWithTriangleStripGeometry(const Mesh& mesh) {
  auto copy = std::make_unique<Mesh>(mesh);
  if (mesh.geometry_type() == Mesh::TRIANGLE_STRIP) return copy;
  std::vector<IndexTriangle> triangles;
  AppendAllTriangles(mesh, &triangles);
  const std::unique_ptr<std::vector<unsigned>> strip = GetStripIndices(triangles);
  copy->set_geometry_type(Mesh::TRIANGLE_STRIP);
  copy->clear_indices();
  copy->mutable_indices()->Reserve(strip->size());
  for (unsigned index : *strip) copy->add_indices(static_cast<int32_t>(index));
  return copy;
}

std::unique_ptr<Mesh> CloneWithDuplicateVerticesRemoved(const Mesh& mesh, float tolerance) {
  CHECK(tolerance >= 0) << "tolerance_ >= 0";
  auto out = std::make_unique<Mesh>();
  out->set_geometry_type(mesh.geometry_type());
  if (mesh.has_texture_id()) out->set_texture_id(mesh.texture_id());

  std::map<Mesh::Vertex, int, VertexLessThan> seen{VertexLessThan(tolerance)};
  std::vector<int> new_index(mesh.vertices_size());
  for (int i = 0; i < mesh.vertices_size(); ++i) {
    const Mesh::Vertex& vertex = mesh.vertices(i);
    auto it = seen.find(vertex);
    if (it == seen.end()) {
      // The output size before the append is the index the new vertex will get, so the map entry
      // is made first.
      it = seen.emplace(vertex, out->vertices_size()).first;
      *out->add_vertices() = vertex;
    }
    new_index[i] = it->second;
  }
  out->mutable_indices()->Reserve(mesh.indices_size());
  for (int32_t index : mesh.indices()) {
    const bool known = index >= 0 && index < mesh.vertices_size();
    out->add_indices(known ? new_index[index] : 0);
  }
  return out;
}

bool MeshesEquivalent(const Mesh& a, const Mesh& b, float tolerance) {
  if (a.vertices_size() != b.vertices_size()) return false;
  for (int i = 0; i < a.vertices_size(); ++i) {
    float ca[5], cb[5];
    VertexComponents(a.vertices(i), ca);
    VertexComponents(b.vertices(i), cb);
    for (int k = 0; k < 5; ++k) {
      // Written as a negated <= so that a NaN component, for which every comparison is false,
      // makes the meshes differ.
      if (!(std::fabs(ca[k] - cb[k]) <= tolerance)) return false;
    }
  }
  // Geometry type and texture id are not compared. Both meshes are expanded to triangles, so a
  // list and a strip can be equivalent.
  std::vector<IndexTriangle> ta, tb;
  AppendAllTriangles(a, &ta);
  AppendAllTriangles(b, &tb);
  if (ta.size() != tb.size()) return false;
  for (size_t i = 0; i < ta.size(); ++i) {
    if (!ta[i].EquivalentTo(tb[i])) return false;
  }
  return true;
}

}  // namespace tessaly
