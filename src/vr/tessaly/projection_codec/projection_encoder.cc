/*
 * Converts one or two meshes into the bytes of a mesh-projection box by bit-packing zigzagged
 * index deltas. The static entry points check the shape of the input, run EncodeMeshData per mesh,
 * then call FinalizeEncodeData and GetEncodedResult in that order. EncodeMeshData reduces a mesh
 * to one triangle strip, and EncodeSanitizedMesh appends its child box through the Put helpers,
 * which share one BitWriter over a buffer that GrowIfNeeded doubles. Finalizing points
 * final_data_buffer_ at either that buffer or compressed_, so no mesh may be added afterwards; the
 * result copies header and payload into a new vector.
 */
#include "vr/tessaly/projection_codec/projection_encoder.h"

#include <cmath>
#include <cstring>
#include <map>

#include "absl/container/flat_hash_map.h"
#include "base/stringprintf.h"
#include "glog/logging.h"
#include "vr/pelton/common/file_util.h"
#include "vr/tessaly/geometry/index_triangle_util.h"
#include "vr/tessaly/geometry/mesh_util.h"
#include "vr/tessaly/geometry/triangle_strip_builder.h"
#include "vr/tessaly/geometry/wavefront_obj.h"
#include "vr/tessaly/projection_codec/codec_strings.h"
#include "vr/tessaly/projection_codec/projection_decoder.h"
#include "zlib.h"
#include "zopfli/deflate.h"

namespace tessaly {
namespace {

// GrowIfNeeded doubles at most once per call, which yields the 64 free bits it wants only if this
// is at least 8 bytes.
constexpr size_t kInitialBufferSize = 128;

// Copies exactly four bytes without a terminator, so the header's code arrays must not be used as
// C strings.
void SetFourCC(const std::string& value, char* out) {
  CHECK_EQ(4u, value.size()) << "4 == value.size()";
  std::memcpy(out, value.data(), 4);
}

// The table of distinct coordinate values of one mesh box. A value joins the
// first entry whose float difference from it lies strictly within 1e-6;
// entries are found through an ordered index instead of a scan, with the
// same result: the match with the lowest table index.
class CoordinateTable {
 public:
  uint32_t Add(float value) {
    // An entry never lies within 1e-6 of an earlier one (it would have
    // matched it), so an exact match is also the first match.
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    // The exact lookup misses 0.0 against -0.0 because their bits differ; the window search below
    // then joins them, as their difference is 0.
    const auto exact = exact_.find(bits);
    if (exact != exact_.end()) return exact->second;
    if (std::isfinite(value)) {
      // |value - c| < 1e-6 in float arithmetic implies the exact difference
      // is below 1.0000001e-6, so this window holds every match.
      const double v = value;
      auto it = index_.lower_bound(v - 4e-6);
      const auto end = index_.upper_bound(v + 4e-6);
      uint32_t best = UINT32_MAX;
      for (; it != end; ++it) {
        // The subtraction happens in float and is widened afterwards, so the rounding of the float
        // difference is part of the matching rule.
        const double d = static_cast<double>(value - values_[it->second]);
        // The lowest index wins, not the nearest value: with entries 0 and 1.5e-6, the value
        // 0.8e-6 takes entry 0 although entry 1 is closer.
        if (d > -1e-6 && d < 1e-6 && it->second < best) best = it->second;
      }
      if (best != UINT32_MAX) return best;
      index_.emplace(v, static_cast<uint32_t>(values_.size()));
      // Only values that open an entry are remembered by their bits. Both maps take the index
      // before the push_back below, while size() is still the position the new entry will get.
      exact_.emplace(bits, static_cast<uint32_t>(values_.size()));
    }
    // NaN and infinities never match (their differences are NaN or
    // infinite), so each one takes its own entry.
    values_.push_back(value);
    return static_cast<uint32_t>(values_.size() - 1);
  }

  const std::vector<float>& values() const { return values_; }

 private:
  std::vector<float> values_;
  std::map<double, uint32_t> index_;
  absl::flat_hash_map<uint32_t, uint32_t> exact_;
};

// Width for zigzagged deltas between indices below n. The largest is 2(n-1), from a step of n-1,
// and that is less than 2n: for n = 4 the maximum is 6 and ceil(log2(8)) = 3 bits hold it. One
// entry gives 1 bit. n must not be 0, whose logarithm is minus infinity.
int IndexBits(size_t n) { return static_cast<int>(std::ceil(std::log2(2.0 * n))); }

// Interleaves the signs so that small steps either way give small numbers: 0, -1, 1, -2 become 0,
// 1, 2, 3. The right shift spreads the sign bit over the whole word, which flips the bits of
// negative input.
uint32_t ZigzagEncode(int32_t d) {
  return (static_cast<uint32_t>(d) << 1) ^ static_cast<uint32_t>(d >> 31);
}

// Subtracts modulo 2^32 and reads the result as signed, so going from 5 to 3 gives 0xFFFFFFFE,
// which is -2.
int32_t Delta(uint32_t current, uint32_t previous) {
  return static_cast<int32_t>(current - previous);
}

uint32_t FloatBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof(bits));
  return bits;
}

}  // namespace

// The shape of the whole input is checked before an encoder exists. If a later mesh is refused,
// the local encoder is dropped with the boxes already written, so the caller gets an error and no
// partial result.
util::StatusOr<ProjectionEncoder::EncodedBox> ProjectionEncoder::EncodeMultiMeshProto(
    const std::vector<std::vector<const Mesh*>>& meshes, CompressionType type) {
  if (meshes.empty() || meshes.size() > 2) {
    return util::InvalidArgumentError(StringPrintf(
        "ProjectionEncoder encodes one or two mesh boxes, not %zu", meshes.size()));
  }
  for (const std::vector<const Mesh*>& box : meshes) {
    if (box.size() != 1 || box[0] == nullptr) {
      return util::InvalidArgumentError(
          "ProjectionEncoder only supports mesh boxes with a single mesh inside.");
    }
  }
  ProjectionEncoder encoder(type);
  for (size_t i = 0; i < meshes.size(); ++i) {
    util::Status status = encoder.EncodeMeshData(*meshes[i][0]);
    if (!status.ok()) return util::Annotate(status, StringPrintf("mesh %zu", i));
  }
  encoder.FinalizeEncodeData();
  return encoder.GetEncodedResult();
}

util::StatusOr<ProjectionEncoder::EncodedBox> ProjectionEncoder::EncodeSingleMeshProto(
    const Mesh& mesh, CompressionType type) {
  return EncodeMultiMeshProto({{&mesh}}, type);
}

util::StatusOr<ProjectionEncoder::EncodedBox> ProjectionEncoder::EncodeWavefrontObj(
    const std::string& path, CompressionType type) {
  std::string text;
  util::Status status = file::GetContents(path, &text, file::Defaults());
  if (!status.ok()) return status;
  const std::unique_ptr<Mesh> mesh = LoadWavefrontObjMesh(text);
  if (!mesh) return util::InvalidArgumentError("Failed to load an OBJ mesh from " + path);
  return EncodeSingleMeshProto(*mesh, type);
}

// writer_ is built from buffer_.get(), so buffer_ has to stay declared before writer_ in the
// class.
ProjectionEncoder::ProjectionEncoder(CompressionType type)
    : type_(type),
      buffer_(new uint8_t[kInitialBufferSize]),
      buffer_size_(kInitialBufferSize),
      writer_(buffer_.get(), static_cast<int>(kInitialBufferSize)) {
  SetFourCC(codec_strings::kMeshProjBoxType4cc, header_.box_four_cc);
  // Marks the encoding as not chosen yet; GetEncodedResult checks that FinalizeEncodeData has
  // replaced it.
  SetFourCC(kError4cc, header_.encoding_four_cc);
}

ProjectionEncoder::~ProjectionEncoder() = default;

// ---------------------------------------------------------------------------
// Writing primitives

void ProjectionEncoder::GrowIfNeeded() {
  const uint64_t bits_written = static_cast<uint64_t>(writer_.BytePos()) * 8 + writer_.BitCount();
  if (buffer_size_ * 8 >= bits_written + 64) return;
  const size_t new_size = buffer_size_ * 2;
  VLOG(1) << "Growing encode buffer from " << buffer_size_ << " to " << new_size;
  std::unique_ptr<uint8_t[]> grown(new uint8_t[new_size]);
  std::memcpy(grown.get(), buffer_.get(), buffer_size_);
  // The writer moves to the new array before buffer_ is reassigned, because that assignment frees
  // the array it was using. Pointers into the old buffer are invalid after this.
  writer_.SetBuffer(grown.get(), static_cast<int>(new_size));
  buffer_ = std::move(grown);
  buffer_size_ = new_size;
}

void ProjectionEncoder::PutBits(uint32_t value, int n) {
  GrowIfNeeded();
  writer_.PutBits(value, n);
  CHECK(writer_.Ok());
  VLOG(5) << "  Put " << n << " bits of " << value << " " << std::hex << value;
}

void ProjectionEncoder::PutUInt8(uint8_t value) {
  GrowIfNeeded();
  writer_.PutBits(value, 8);
  CHECK(writer_.Ok());
  VLOG(5) << "  Put uint8 " << static_cast<int>(value) << " " << std::hex
          << static_cast<int>(value);
}

void ProjectionEncoder::PutUInt32(uint32_t value) {
  GrowIfNeeded();
  writer_.PutBits(value, 32);
  CHECK(writer_.Ok());
  VLOG(5) << "  Put uint32 " << value << " " << std::hex << value;
}

void ProjectionEncoder::PutFloat(float value) {
  GrowIfNeeded();
  writer_.PutBits(FloatBits(value), 32);
  CHECK(writer_.Ok());
  VLOG(5) << "  Put float " << value;
}

void ProjectionEncoder::PutFourCC(const std::string& value) {
  CHECK_EQ(4u, value.size()) << "4 == value.size()";
  GrowIfNeeded();
  for (char c : value) writer_.PutBits(static_cast<uint8_t>(c), 8);
  CHECK(writer_.Ok());
  VLOG(5) << "  Put fourcc '" << value << "'";
}

void ProjectionEncoder::Flush() {
  // Computed before the flush, and only for the log line: 5 pending bits need 3 more, and none are
  // needed at a byte boundary.
  const int padding = (8 - writer_.BitCount() % 8) % 8;
  GrowIfNeeded();
  writer_.Flush();
  CHECK(writer_.Ok());
  VLOG(5) << "  Flushed " << padding << "bits";
}

// ---------------------------------------------------------------------------
// Meshes

util::Status ProjectionEncoder::EncodeMeshData(const Mesh& mesh) {
  // With no vertices the coordinate table would be empty and IndexBits would be called with 0.
  if (mesh.vertices_size() == 0) return util::InvalidArgumentError("Mesh has no vertices");
  if (static_cast<uint32_t>(mesh.vertices_size()) > ProjectionDecoder::kMaxVertexCount) {
    return util::InvalidArgumentError(
        StringPrintf("Mesh has %d vertices, more than the maximum of %u", mesh.vertices_size(),
                     ProjectionDecoder::kMaxVertexCount));
  }
  // Valid indices keep the strip deltas within the width that IndexBits derives from the vertex
  // count.
  util::Status status = ValidateMeshIndices(mesh);
  if (!status.ok()) return status;
  // The strip of CloneWithTriangleStripGeometry, without copying the
  // vertices.
  std::vector<uint32_t> strip;
  if (mesh.geometry_type() == Mesh::TRIANGLE_STRIP) {
    strip.assign(mesh.indices().begin(), mesh.indices().end());
  } else {
    std::vector<IndexTriangle> triangles;
    AppendAllTriangles(mesh, &triangles);
    strip = std::move(*GetStripIndices(triangles));
  }
  return EncodeSanitizedMesh(mesh, strip);
}

// Expects at least one vertex and a strip whose indices name vertices of the mesh; EncodeMeshData
// establishes both.
util::Status ProjectionEncoder::EncodeSanitizedMesh(const Mesh& mesh,
                                                    const std::vector<uint32_t>& strip) {
  // Everything the decoder limits is known before the first bit is written.
  CoordinateTable table;
  // Five table indices per vertex, in the order x, y, z, u, v. Positions and texture coordinates
  // share the same table.
  std::vector<uint32_t> vertex_indices;
  vertex_indices.reserve(static_cast<size_t>(mesh.vertices_size()) * 5);
  for (const Mesh::Vertex& v : mesh.vertices()) {
    vertex_indices.push_back(table.Add(v.position().x()));
    vertex_indices.push_back(table.Add(v.position().y()));
    vertex_indices.push_back(table.Add(v.position().z()));
    vertex_indices.push_back(table.Add(v.texture_coordinate().u()));
    vertex_indices.push_back(table.Add(v.texture_coordinate().v()));
  }
  const std::vector<float>& coordinates = table.values();
  if (coordinates.size() > ProjectionDecoder::kMaxCoordinateCount) {
    return util::InvalidArgumentError(StringPrintf(
        "Mesh has %zu distinct coordinate values, more than the maximum of %u",
        coordinates.size(), ProjectionDecoder::kMaxCoordinateCount));
  }
  if (strip.size() > ProjectionDecoder::kMaxTriangleIndexCount) {
    return util::InvalidArgumentError(StringPrintf(
        "Mesh needs %zu triangle strip indices, more than the maximum of %u", strip.size(),
        ProjectionDecoder::kMaxTriangleIndexCount));
  }

  const int coordinate_bits = IndexBits(coordinates.size());
  const int vertex_bits = IndexBits(mesh.vertices_size());

  VLOG(2) << "WRITING MESH BOX";
  // Kept as an offset, since the buffer may be reallocated while the box is written. It is a whole
  // byte position because the previous box ended with a flush.
  const size_t box_start = writer_.BytePos();
  // Placeholder for the box size, filled in once the end of the box is known.
  PutUInt32(0);
  PutFourCC(codec_strings::kMeshBoxType4cc);

  VLOG(2) << "Putting coordinates";
  PutUInt32(static_cast<uint32_t>(coordinates.size()));
  for (float c : coordinates) PutFloat(c);

  VLOG(2) << "Putting vertex indices";
  PutUInt32(static_cast<uint32_t>(mesh.vertices_size()));
  // Each of the five components is predicted from the same component of the previous vertex. The
  // first vertex is coded against 0, so deltas do not carry over between meshes.
  uint32_t previous[5] = {0, 0, 0, 0, 0};
  for (size_t i = 0; i < vertex_indices.size(); i += 5) {
    for (int k = 0; k < 5; ++k) {
      PutBits(ZigzagEncode(Delta(vertex_indices[i + k], previous[k])), coordinate_bits);
      previous[k] = vertex_indices[i + k];
    }
  }
  // Pads to a byte boundary, so the fields that follow start on a whole byte.
  Flush();

  VLOG(2) << "Putting mesh collection count";
  PutUInt32(1);
  // Only the low 8 bits are stored, so texture id 300 is written as 44.
  PutUInt8(static_cast<uint8_t>(mesh.texture_id() & 0xFF));

  VLOG(2) << "Putting mesh geometry type";
  PutUInt8(kTriangleStrip);

  VLOG(2) << "Putting triangle vertex indices";
  PutUInt32(static_cast<uint32_t>(strip.size()));
  uint32_t previous_index = 0;
  for (uint32_t index : strip) {
    PutBits(ZigzagEncode(Delta(index, previous_index)), vertex_bits);
    previous_index = index;
  }
  Flush();

  // The flush just above makes BytePos the true end of the box. The size includes its own four
  // bytes and the type code.
  const uint32_t box_size = static_cast<uint32_t>(writer_.BytePos() - box_start);
  // Taken only now, after the last write that could have moved the buffer. The bytes go in
  // big-endian order: a size of 300 is stored as 00 00 01 2C.
  uint8_t* size_field = buffer_.get() + box_start;
  size_field[0] = static_cast<uint8_t>(box_size >> 24);
  size_field[1] = static_cast<uint8_t>(box_size >> 16);
  size_field[2] = static_cast<uint8_t>(box_size >> 8);
  size_field[3] = static_cast<uint8_t>(box_size);
  CHECK(writer_.Ok());
  return util::OkStatus();
}

// ---------------------------------------------------------------------------
// Result

void ProjectionEncoder::FinalizeEncodeData() {
  // The raw payload is the default; TryDeflateCompression overwrites the code, pointer and size
  // together if it wins.
  SetFourCC(codec_strings::kCompressionRaw4cc, header_.encoding_four_cc);
  final_data_buffer_ = buffer_.get();
  final_data_buffer_size_ = writer_.BytePos();
  switch (type_) {
    case kRaw:
      break;
    case kDeflate:
      TryDeflateCompression();
      break;
    default:
      LOG(WARNING) << "Unknown compression type";
      break;
  }
  header_.size = static_cast<uint32_t>(final_data_buffer_size_ +
                                       ProjectionBoxHeader::kSerializedSizeBytes);
}

void ProjectionEncoder::TryDeflateCompression() {
  ZopfliOptions options;
  ZopfliInitOptions(&options);
  unsigned char bit_pointer = 0;
  unsigned char* out = nullptr;
  size_t out_size = 0;
  const size_t raw_size = writer_.BytePos();
  // Block type 2 with the final flag 1 yields one complete DEFLATE stream without a zlib header.
  // Zopfli allocates the output with malloc, hence the free below.
  ZopfliDeflate(&options, 2, 1, buffer_.get(), raw_size, &bit_pointer, &out, &out_size);
  compressed_.insert(compressed_.end(), out, out + out_size);
  free(out);
  // A tie keeps the raw payload, which needs no inflating.
  if (compressed_.size() < raw_size) {
    VLOG(1) << "Choosing DEFLATE compression";
    SetFourCC(codec_strings::kCompressionDeflate4cc, header_.encoding_four_cc);
    // Points into a member vector, so the bytes stay valid until GetEncodedResult copies them.
    final_data_buffer_ = compressed_.data();
    final_data_buffer_size_ = compressed_.size();
  } else {
    VLOG(1) << "Discarding compression";
  }
}

ProjectionEncoder::EncodedBox ProjectionEncoder::GetEncodedResult() {
  CHECK(final_data_buffer_ != nullptr);
  CHECK_NE(0u, final_data_buffer_size_);
  CHECK_NE(0u, header_.size);
  CHECK_NE(0, std::memcmp(kError4cc, header_.encoding_four_cc, 4));

  uLong crc = crc32(0L, Z_NULL, 0);
  // The checksum runs over the encoding code and then the payload, which is what follows the CRC
  // field in the box.
  crc = crc32(crc, reinterpret_cast<const Bytef*>(header_.encoding_four_cc), 4);
  crc = crc32(crc, final_data_buffer_, static_cast<uInt>(final_data_buffer_size_));
  header_.crc = static_cast<uint32_t>(crc);

  uint8_t header_bytes[ProjectionBoxHeader::kSerializedSizeBytes];
  BitWriter header_writer(header_bytes, sizeof(header_bytes));
  header_writer.PutBits(header_.size, 32);
  for (char c : header_.box_four_cc) header_writer.PutBits(static_cast<uint8_t>(c), 8);
  // Version and flags share one 32-bit word, 8 bits and 24 bits. The fields add up to 4 + 4 + 1 +
  // 3 + 4 + 4 = 20 bytes, which the check below confirms.
  header_writer.PutBits(header_.version, 8);
  header_writer.PutBits(header_.flags, 24);
  header_writer.PutBits(header_.crc, 32);
  for (char c : header_.encoding_four_cc) header_writer.PutBits(static_cast<uint8_t>(c), 8);
  header_writer.Flush();
  CHECK(header_writer.Ok());
  CHECK_EQ(static_cast<int>(ProjectionBoxHeader::kSerializedSizeBytes), header_writer.BytePos());

  auto result = std::make_unique<std::vector<uint8_t>>();
  result->reserve(final_data_buffer_size_ + ProjectionBoxHeader::kSerializedSizeBytes);
  result->insert(result->end(), header_bytes, header_bytes + sizeof(header_bytes));
  result->insert(result->end(), final_data_buffer_, final_data_buffer_ + final_data_buffer_size_);
  return result;
}

}  // namespace tessaly
