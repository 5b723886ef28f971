// Streaming decoder of the mesh-projection box ("ytmp" or "mshp"): checks the
// header, inflates a "dfl8" payload, walks the child boxes and reports each
// coordinate, vertex, mesh and index to a Sink, one call per element.
//
// Payload layout (every field most significant bit first):
//   box:   uint32 size, fourcc type, uint8 version, uint24 flags,
//          uint32 crc (CRC-32 of the encoding fourcc and the stored payload),
//          fourcc encoding ("raw " or "dfl8" = raw DEFLATE), payload
//   payload: child boxes (uint32 size, fourcc type, body); "mesh" bodies are
//          uint32 coordinate_count, coordinate_count floats,
//          uint32 vertex_count, vertex_count x 5 zigzag deltas of
//          ceil(log2(2 coordinate_count)) bits (x, y, z, u, v table indices),
//          align, uint32 list_count, then per list: uint8 texture_id,
//          uint8 index_type (0 triangles, 1 strip, 2 fan), uint32 index_count,
//          index_count zigzag deltas of ceil(log2(2 vertex_count)) bits, align.
//
// Malformed input is logged at ERROR level and recorded in a failure flag
// that ends decoding; the entries return false then. Nothing is thrown and
// no input reaches a check.
//
//   MySink sink;
//   if (!ProjectionDecoder::DecodeBoxContentsToSink(version, flags, data, size, &sink)) ...
#ifndef VR_TESSALY_PROJECTION_CODEC_PROJECTION_DECODER_H_
#define VR_TESSALY_PROJECTION_CODEC_PROJECTION_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessaly {

// The index_type values of a vertex list.
enum MeshGeometryType { kTriangles = 0, kTriangleStrip = 1, kTriangleFan = 2 };

// Coordinate-table indices of one vertex.
struct IndexedVert {
  int32_t x = 0, y = 0, z = 0, u = 0, v = 0;

  // Component sums wrap around like the 32-bit running sums of the format.
  IndexedVert& operator+=(const IndexedVert& o);
  IndexedVert& operator-=(const IndexedVert& o);
  IndexedVert& operator+=(int32_t d);
  IndexedVert& operator-=(int32_t d);
};

class ProjectionDecoder {
 public:
  static constexpr uint32_t kMaxCoordinateCount = 10000;
  static constexpr uint32_t kMaxVertexCount = 32000;
  static constexpr uint32_t kMaxMeshCount = 32;
  static constexpr uint32_t kMaxTriangleIndexCount = 128000;
  // Whole-payload budgets. The counts above bound one "mesh" box; these bound
  // a payload of many boxes, whose meshes each copy their box's vertex table,
  // to what one box at its limits may demand.
  static constexpr uint64_t kMaxPayloadMeshVertices = uint64_t{kMaxMeshCount} * kMaxVertexCount;
  static constexpr uint64_t kMaxPayloadIndices = uint64_t{kMaxMeshCount} * kMaxTriangleIndexCount;
  // A "dfl8" payload may not inflate beyond this: room for two boxes at
  // their limits, so that a few kilobytes cannot claim gigabytes.
  static constexpr size_t kMaxInflatedBytes = size_t{32} << 20;

  // Receives the decoded elements in payload order.
  class Sink {
   public:
    virtual ~Sink() = default;
    // True skips the payload identified by `crc` (a cache of decoded meshes).
    virtual bool IsCached(uint32_t crc) = 0;
    virtual void BeginMeshCollection() = 0;
    virtual void AddCoordinate(float coordinate) = 0;
    // Absolute coordinate-table indices, each within the table.
    virtual void AddVertex(const IndexedVert& vertex) = 0;
    virtual void BeginMeshInstance() = 0;
    virtual void SetTextureId(uint8_t texture_id) = 0;
    virtual void SetMeshGeometryType(MeshGeometryType type) = 0;
    // An absolute index into the box's vertices.
    virtual void AddVertexIndex(size_t index) = 0;
    virtual void EndMeshInstance() = 0;
    virtual void EndMeshCollection() = 0;
  };

  // Most-significant-bit-first reader of the decoder. Once a read or skip
  // fails (logged) it stays failed and reads yield all ones.
  class BitReader {
   public:
    BitReader(const uint8_t* data, size_t size);

    uint32_t GetBits(int n);
    bool ok() const { return ok_; }
    // Bits not yet loaded plus those pending; 0 once not ok.
    uint64_t bits_remaining() const;
    // Drops the pending bits.
    void Align();
    void SkipBytes(int64_t n);
    bool is_aligned() const { return bit_count_ == 0; }
    // The next byte to load; the current byte position when aligned.
    const uint8_t* aligned_raw_bytes() const { return position_; }

   private:
    const uint8_t* position_;
    const uint8_t* end_;
    uint64_t buffer_ = 0;
    int bit_count_ = 0;
    bool ok_ = true;
  };

  ProjectionDecoder(const uint8_t* data, size_t size, Sink* sink);

  // `data` starts with the box's size field.
  static bool DecodeToSink(const uint8_t* data, size_t size, Sink* sink);
  // `data` starts with the crc, after the version and flags read elsewhere.
  static bool DecodeBoxContentsToSink(uint8_t version, uint32_t flags, const uint8_t* data,
                                      size_t size, Sink* sink);
  // `data` is the stored payload.
  static bool DecodeMeshesToSink(uint8_t version, uint32_t flags, uint32_t crc,
                                 const std::string& encoding, const uint8_t* data, size_t size,
                                 Sink* sink);

 private:
  void DecodeProjectionBox();
  void DecodeProjectionBoxContents(uint8_t version, uint32_t flags);
  void DecodeCompressedProjectionBoxContents(uint8_t version, uint32_t flags, uint32_t crc,
                                             const std::string& encoding);
  void DecodeChildBoxes();
  void DeflateDecompress();
  void DecodeMeshData();

  void Fail() { failed_ = true; }
  bool VerifyAligned();
  bool VerifyGreater(uint64_t a, uint64_t b);
  bool VerifyEqual(uint64_t a, uint64_t b);
  bool VerifyEqual(const std::string& a, const std::string& b);
  // A count read from the payload: above `max` logs over_prefix, the count,
  // over_middle and `max`; 0 logs `zero_message` unless it is null.
  bool VerifyCount(uint32_t count, uint32_t max, const char* over_prefix,
                   const char* over_middle, const char* zero_message);
  uint32_t GetBits(int n);
  uint8_t GetUInt8();
  uint32_t GetUInt32();
  float GetFloat();
  std::string GetFourCC();
  void SkipBytes(int64_t n);
  void Align() { reader_.Align(); }

  bool failed_ = false;
  Sink* sink_;
  BitReader reader_;
  uint8_t version_ = 0;
  uint32_t flags_ = 0;
  uint32_t crc_ = 0;
  std::string encoding_;
  std::vector<uint8_t> inflated_;
  uint64_t payload_mesh_vertices_ = 0;
  uint64_t payload_indices_ = 0;
};

}  // namespace tessaly

#endif  // VR_TESSALY_PROJECTION_CODEC_PROJECTION_DECODER_H_
