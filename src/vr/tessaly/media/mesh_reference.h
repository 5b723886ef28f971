// Handles to shared, read-only projection meshes. A SingleMeshReference keeps
// a content hash so that layouts can compare meshes cheaply; MeshReference
// names the mesh of each eye:
//
//   auto mesh = std::make_shared<const Mesh>(...);
//   tessaly::MeshReference both_eyes{tessaly::SingleMeshReference(mesh)};
#ifndef VR_TESSALY_MEDIA_MESH_REFERENCE_H_
#define VR_TESSALY_MEDIA_MESH_REFERENCE_H_

#include <cstdint>
#include <memory>

#include "vr/tessaly/proto/mesh.pb.h"

namespace tessaly {

enum Eye { LEFT_EYE = 0, RIGHT_EYE = 1 };

class SingleMeshReference {
 public:
  SingleMeshReference() = default;
  explicit SingleMeshReference(std::shared_ptr<const Mesh> mesh);

  const std::shared_ptr<const Mesh>& mesh() const { return mesh_; }
  uint64_t hash() const { return hash_; }
  bool empty() const { return mesh_ == nullptr; }

  // Equal when both name the same mesh object, or when their vertex and index
  // counts, geometry types, texture ids and content hashes agree. Meshes are
  // not compared value by value.
  bool operator==(const SingleMeshReference& other) const;
  bool operator!=(const SingleMeshReference& other) const { return !(*this == other); }
  // Orders by content hash.
  bool operator<(const SingleMeshReference& other) const { return hash_ < other.hash_; }

 private:
  std::shared_ptr<const Mesh> mesh_;
  uint64_t hash_ = 0;
};

// The content hash that SingleMeshReference keeps for `mesh`.
uint64_t HashMeshContent(const Mesh& mesh);

class MeshReference {
 public:
  MeshReference() = default;
  // Both eyes use `mesh`.
  explicit MeshReference(const SingleMeshReference& mesh) : left_(mesh), right_(mesh) {}
  MeshReference(const SingleMeshReference& left, const SingleMeshReference& right)
      : left_(left), right_(right) {}

  const SingleMeshReference& left() const { return left_; }
  const SingleMeshReference& right() const { return right_; }

  bool operator==(const MeshReference& other) const {
    return left_ == other.left_ && right_ == other.right_;
  }
  bool operator!=(const MeshReference& other) const { return !(*this == other); }

 private:
  SingleMeshReference left_;
  SingleMeshReference right_;
};

}  // namespace tessaly

#endif  // VR_TESSALY_MEDIA_MESH_REFERENCE_H_
