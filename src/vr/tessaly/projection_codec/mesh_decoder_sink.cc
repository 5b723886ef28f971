/*
 * Assembles the decoder's callbacks into Mesh records. For each box the coordinate and vertex
 * tables are gathered first; a mesh instance then expands them into full vertices, takes its
 * texture id, geometry type and indices, and joins the current collection. The collection reaches
 * the output only when its box ends, so a box broken off midway leaves no trace there. The CHECKs
 * abort the process when a begin or end call comes out of turn.
 */
#include "vr/tessaly/projection_codec/mesh_decoder_sink.h"

#include "glog/logging.h"

namespace tessaly {

MeshDecoderSink::MeshDecoderSink(std::vector<MeshCollection>* output) : output_(output) {}

MeshDecoderSink::~MeshDecoderSink() = default;

void MeshDecoderSink::Decode(const uint8_t* data, size_t size,
                             std::vector<MeshCollection>* output) {
  MeshDecoderSink sink(output);
  ProjectionDecoder::DecodeToSink(data, size, &sink);
}

void MeshDecoderSink::DecodeBoxContents(uint8_t version, uint32_t flags, const uint8_t* data,
                                        size_t size, std::vector<MeshCollection>* output) {
  MeshDecoderSink sink(output);
  ProjectionDecoder::DecodeBoxContentsToSink(version, flags, data, size, &sink);
}

void MeshDecoderSink::SetIsCachedProc(std::function<bool(uint32_t)> is_cached) {
  is_cached_ = std::move(is_cached);
}

// Without a predicate the answer is false, so no payload is skipped.
bool MeshDecoderSink::IsCached(uint32_t crc) { return is_cached_ ? is_cached_(crc) : false; }

void MeshDecoderSink::BeginMeshCollection() {
  CHECK(mesh_collection_.meshes.empty());
  coordinates_.clear();
  vertices_.clear();
}

void MeshDecoderSink::AddCoordinate(float coordinate) { coordinates_.push_back(coordinate); }

void MeshDecoderSink::AddVertex(const IndexedVert& vertex) { vertices_.push_back(vertex); }

// Each mesh gets its own copy of the whole vertex table, whichever vertices its indices use. With
// coordinates {0, 0.5, 1}, a vertex whose x is 1 gets the position x 0.5.
void MeshDecoderSink::BeginMeshInstance() {
  CHECK(!mesh_);
  mesh_ = std::make_unique<Mesh>();
  mesh_->mutable_vertices()->Reserve(static_cast<int>(vertices_.size()));
  // The decoder hands over only indices within the coordinate table.
  for (const IndexedVert& v : vertices_) {
    Mesh::Vertex* vertex = mesh_->add_vertices();
    Mesh::Vertex::Position* position = vertex->mutable_position();
    position->set_x(coordinates_[v.x]);
    position->set_y(coordinates_[v.y]);
    position->set_z(coordinates_[v.z]);
    Mesh::Vertex::TextureCoordinate* tc = vertex->mutable_texture_coordinate();
    tc->set_u(coordinates_[v.u]);
    tc->set_v(coordinates_[v.v]);
  }
}

void MeshDecoderSink::SetTextureId(uint8_t texture_id) {
  CHECK(mesh_);
  // Id 0 leaves the field unset.
  if (texture_id != 0) mesh_->set_texture_id(texture_id);
}

void MeshDecoderSink::SetMeshGeometryType(MeshGeometryType type) {
  CHECK(mesh_);
  switch (type) {
    case kTriangles: mesh_->set_geometry_type(Mesh::TRIANGLES); break;
    case kTriangleStrip: mesh_->set_geometry_type(Mesh::TRIANGLE_STRIP); break;
    case kTriangleFan: mesh_->set_geometry_type(Mesh::TRIANGLE_FAN); break;
  }
}

void MeshDecoderSink::AddVertexIndex(size_t index) {
  CHECK(mesh_);
  mesh_->add_indices(static_cast<int32_t>(index));
}

void MeshDecoderSink::EndMeshInstance() {
  CHECK(mesh_);
  // The move leaves mesh_ null, as the next BeginMeshInstance requires.
  mesh_collection_.meshes.push_back(std::shared_ptr<Mesh>(std::move(mesh_)));
}

void MeshDecoderSink::EndMeshCollection() {
  output_->push_back(std::move(mesh_collection_));
  // Gives the next box the empty collection that BeginMeshCollection checks for.
  mesh_collection_ = MeshCollection();
  coordinates_.clear();
  vertices_.clear();
}

}  // namespace tessaly
