/*
 * Computes a mesh's content hash once, when a reference is built, and uses it to compare
 * references without walking the meshes again. A mesh changed after that would no longer match its
 * stored hash.
 */
#include "vr/tessaly/media/mesh_reference.h"

#include <cstring>

namespace tessaly {
namespace {

// Mixes the running seed into each step, so the result depends on the order of the values as well
// as on the values.
void Fold(uint64_t h, uint64_t* seed) {
  *seed ^= h + 0x9e3779b97f4a7c15ULL + (*seed << 6) + (*seed >> 2);
}

// Both zeros hash alike so that -0 and +0 meshes match.
uint64_t FloatHash(float f) {
  if (f == 0.0f) return 0;
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof(bits));
  return bits;
}

uint64_t SignExtended(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

}  // namespace

uint64_t HashMeshContent(const Mesh& mesh) {
  uint64_t seed = 0;
  for (const Mesh::Vertex& vertex : mesh.vertices()) {
    Fold(FloatHash(vertex.position().x()), &seed);
    Fold(FloatHash(vertex.position().y()), &seed);
    Fold(FloatHash(vertex.position().z()), &seed);
    Fold(FloatHash(vertex.texture_coordinate().u()), &seed);
    Fold(FloatHash(vertex.texture_coordinate().v()), &seed);
  }
  for (int32_t index : mesh.indices()) Fold(SignExtended(index), &seed);
  Fold(SignExtended(mesh.geometry_type()), &seed);
  Fold(mesh.texture_id(), &seed);
  return seed;
}

// mesh_ is declared before hash_ and so is initialized first; the hash must read mesh_, since the
// parameter has been moved from.
SingleMeshReference::SingleMeshReference(std::shared_ptr<const Mesh> mesh)
    : mesh_(std::move(mesh)), hash_(mesh_ ? HashMeshContent(*mesh_) : 0) {}

bool SingleMeshReference::operator==(const SingleMeshReference& other) const {
  // Also makes two empty references equal, as both pointers are null.
  if (this == &other || mesh_ == other.mesh_) return true;
  if (!mesh_ || !other.mesh_) return false;
  return mesh_->vertices_size() == other.mesh_->vertices_size() &&
         mesh_->indices_size() == other.mesh_->indices_size() &&
         mesh_->geometry_type() == other.mesh_->geometry_type() &&
         mesh_->texture_id() == other.mesh_->texture_id() && hash_ == other.hash_;
}

}  // namespace tessaly
