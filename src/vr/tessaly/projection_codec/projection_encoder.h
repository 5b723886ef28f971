// Encodes projection meshes into a complete mesh-projection box ("ytmp"
// header with the CRC-32, then a "raw " or "dfl8" payload with one "mesh"
// child box per mesh; see projection_decoder.h for the layout). Meshes are
// converted to one triangle strip each and their coordinates shared through
// a deduplicated table; DEFLATE (Zopfli) replaces the raw payload only when
// strictly smaller.
//
//   util::StatusOr<std::unique_ptr<std::vector<uint8_t>>> box =
//       ProjectionEncoder::EncodeMultiMeshProto({{&left}, {&right}},
//                                               ProjectionEncoder::kDeflate);
//   if (!box.ok()) return box.status();
//   // (*box)->data() + 12 onward is the box contents behind version and flags.
//
// Input the decoder would refuse is refused here with INVALID_ARGUMENT
// before anything is written.
#ifndef VR_TESSALY_PROJECTION_CODEC_PROJECTION_ENCODER_H_
#define VR_TESSALY_PROJECTION_CODEC_PROJECTION_ENCODER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/task/statusor.h"
#include "video/common/bits_io/bits.h"
#include "vr/tessaly/proto/mesh.pb.h"

namespace tessaly {

// The 20-byte header of a mesh-projection box, in stored order.
struct ProjectionBoxHeader {
  static constexpr size_t kSerializedSizeBytes = 20;

  uint32_t size = 0;
  char box_four_cc[4];
  uint8_t version = 0;
  uint32_t flags = 0;  // 24 bits
  uint32_t crc = 0;
  char encoding_four_cc[4];
};

class ProjectionEncoder {
 public:
  // A fixed underlying type keeps other values well defined; they encode raw.
  enum CompressionType : int { kRaw = 0, kDeflate = 1 };

  using EncodedBox = std::unique_ptr<std::vector<uint8_t>>;

  // One "mesh" box per inner vector, each holding exactly one mesh; one or
  // two boxes (a mono or a stereo video). Every mesh needs at least one
  // vertex, indices naming its vertices, and must stay within the decoder's
  // limits once converted (coordinates, vertices, strip indices).
  static util::StatusOr<EncodedBox> EncodeMultiMeshProto(
      const std::vector<std::vector<const Mesh*>>& meshes, CompressionType type);
  static util::StatusOr<EncodedBox> EncodeSingleMeshProto(const Mesh& mesh, CompressionType type);
  // Encodes the mesh of the OBJ file at `path`; the file's read error or
  // INVALID_ARGUMENT when it holds no loadable mesh.
  static util::StatusOr<EncodedBox> EncodeWavefrontObj(const std::string& path,
                                                      CompressionType type);

  // Single use: construct, EncodeMeshData per mesh, FinalizeEncodeData, then
  // GetEncodedResult.
  explicit ProjectionEncoder(CompressionType type);
  ~ProjectionEncoder();
  ProjectionEncoder(const ProjectionEncoder&) = delete;
  ProjectionEncoder& operator=(const ProjectionEncoder&) = delete;

  // Appends one "mesh" box, or returns INVALID_ARGUMENT and writes nothing.
  util::Status EncodeMeshData(const Mesh& mesh);
  // Picks the payload (DEFLATE when asked and smaller) and sizes the header.
  void FinalizeEncodeData();
  // The header with its CRC followed by the payload. Calling it before
  // FinalizeEncodeData, or with nothing encoded, is a programming error.
  EncodedBox GetEncodedResult();

 private:
  // Writes the vertices of `mesh` with `strip` as its one triangle strip.
  util::Status EncodeSanitizedMesh(const Mesh& mesh, const std::vector<uint32_t>& strip);
  void TryDeflateCompression();

  void PutBits(uint32_t value, int n);
  void PutUInt8(uint8_t value);
  void PutUInt32(uint32_t value);
  void PutFloat(float value);
  void PutFourCC(const std::string& value);
  void Flush();
  void GrowIfNeeded();

  CompressionType type_;
  ProjectionBoxHeader header_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t buffer_size_;
  BitWriter writer_;
  std::vector<uint8_t> compressed_;
  const uint8_t* final_data_buffer_ = nullptr;
  size_t final_data_buffer_size_ = 0;
};

}  // namespace tessaly

#endif  // VR_TESSALY_PROJECTION_CODEC_PROJECTION_ENCODER_H_
