// Turns a decoded mesh-projection payload into Mesh records: one
// MeshCollection per "mesh" child box, one Mesh per vertex list.
//
//   std::vector<tessaly::MeshCollection> collections;
//   tessaly::MeshDecoderSink::DecodeBoxContents(version, flags, data, size, &collections);
//   // collections holds every box that decoded completely, in order.
#ifndef VR_TESSALY_PROJECTION_CODEC_MESH_DECODER_SINK_H_
#define VR_TESSALY_PROJECTION_CODEC_MESH_DECODER_SINK_H_

#include <functional>
#include <memory>
#include <vector>

#include "vr/tessaly/projection_codec/projection_decoder.h"
#include "vr/tessaly/proto/mesh.pb.h"

namespace tessaly {

// The meshes of one "mesh" box, in list order.
struct MeshCollection {
  std::vector<std::shared_ptr<Mesh>> meshes;
};

class MeshDecoderSink : public ProjectionDecoder::Sink {
 public:
  // Appends to `output` (not owned), which must outlive the sink.
  explicit MeshDecoderSink(std::vector<MeshCollection>* output);
  ~MeshDecoderSink() override;

  // Decodes a whole box (from its size field).
  static void Decode(const uint8_t* data, size_t size, std::vector<MeshCollection>* output);
  // Decodes box contents from the crc on, after the box's version and flags.
  static void DecodeBoxContents(uint8_t version, uint32_t flags, const uint8_t* data, size_t size,
                                std::vector<MeshCollection>* output);

  // Installs a predicate over payload crcs; true skips the payload.
  void SetIsCachedProc(std::function<bool(uint32_t)> is_cached);

  bool IsCached(uint32_t crc) override;
  void BeginMeshCollection() override;
  void AddCoordinate(float coordinate) override;
  void AddVertex(const IndexedVert& vertex) override;
  void BeginMeshInstance() override;
  void SetTextureId(uint8_t texture_id) override;
  void SetMeshGeometryType(MeshGeometryType type) override;
  void AddVertexIndex(size_t index) override;
  void EndMeshInstance() override;
  void EndMeshCollection() override;

 private:
  std::vector<MeshCollection>* output_;
  std::function<bool(uint32_t)> is_cached_;
  std::vector<float> coordinates_;
  std::vector<IndexedVert> vertices_;
  MeshCollection mesh_collection_;
  std::unique_ptr<Mesh> mesh_;
};

}  // namespace tessaly

#endif  // VR_TESSALY_PROJECTION_CODEC_MESH_DECODER_SINK_H_
