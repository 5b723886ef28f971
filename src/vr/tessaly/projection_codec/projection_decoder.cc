/*
 * Decodes a mesh-projection box in one forward pass and hands coordinates, vertices and indices to
 * the sink as they are read. The static entries each build a one-use decoder and join the same
 * chain at different depths: box header, then crc and encoding, then payload. A deflated payload
 * is first inflated into a member buffer and the reader is pointed at it, so both encodings share
 * one walk over the child boxes. Errors travel through failed_, which is never cleared: later
 * reads return filler values, and loops and callers stop at their next check. Elements already
 * sent to the sink are not taken back.
 */
#include "vr/tessaly/projection_codec/projection_decoder.h"

#include <cmath>
#include <cstring>

#include "glog/logging.h"
#include "vr/tessaly/projection_codec/codec_strings.h"
#include "zlib.h"

namespace tessaly {
namespace {

// Filler for failed reads. Zigzag decoding turns it into the smallest int32, which makes a running
// index that was in range go negative, so the range checks in DecodeMeshData also end its loops
// after a read error.
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;
constexpr size_t kInflateChunk = 1024;

// Keeps the low 32 bits of a 64-bit sum: 2147483647 + 1 becomes -2147483648. Callers add in 64
// bits first because signed 32-bit overflow is undefined in C++.
int32_t Wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// Maps 0, 1, 2, 3 to 0, -1, 1, -2: the lowest bit selects the sign. For 3, z >> 1 is 1 and the
// mask is all ones, so the xor gives -2.
int32_t ZigzagDecode(uint32_t z) { return static_cast<int32_t>((z >> 1) ^ (0u - (z & 1))); }

// ceil(log2(2n)) bits hold the zigzag delta between any two indices below n.
int IndexBits(uint32_t n) { return static_cast<int>(std::ceil(std::log2(2.0 * n))); }

}  // namespace

IndexedVert& IndexedVert::operator+=(const IndexedVert& o) {
  x = Wrap(int64_t{x} + o.x);
  y = Wrap(int64_t{y} + o.y);
  z = Wrap(int64_t{z} + o.z);
  u = Wrap(int64_t{u} + o.u);
  v = Wrap(int64_t{v} + o.v);
  return *this;
}

IndexedVert& IndexedVert::operator-=(const IndexedVert& o) {
  x = Wrap(int64_t{x} - o.x);
  y = Wrap(int64_t{y} - o.y);
  z = Wrap(int64_t{z} - o.z);
  u = Wrap(int64_t{u} - o.u);
  v = Wrap(int64_t{v} - o.v);
  return *this;
}

IndexedVert& IndexedVert::operator+=(int32_t d) {
  IndexedVert all;
  all.x = all.y = all.z = all.u = all.v = d;
  return *this += all;
}

IndexedVert& IndexedVert::operator-=(int32_t d) {
  IndexedVert all;
  all.x = all.y = all.z = all.u = all.v = d;
  return *this -= all;
}

// ---------------------------------------------------------------------------
// BitReader

ProjectionDecoder::BitReader::BitReader(const uint8_t* data, size_t size)
    : position_(data), end_(data + size) {}

uint64_t ProjectionDecoder::BitReader::bits_remaining() const {
  if (!ok_) return 0;
  return static_cast<uint64_t>(end_ - position_) * 8 + bit_count_;
}

// Serves bits from the top of buffer_, whose upper bit_count_ bits are loaded but unread. Bytes
// are loaded only until n bits are present, so fewer than 8 stay pending between calls. A refused
// read consumes nothing but leaves the reader failed for good.
uint32_t ProjectionDecoder::BitReader::GetBits(int n) {
  if (!ok_) return kAllOnes;
  if (n <= 0) {
    LOG(ERROR) << "Tried to read " << n << " bits";
    ok_ = false;
    return kAllOnes;
  }
  if (n > 32) {
    LOG(ERROR) << "Tried to read " << n << " bits, only <= 32 is allowed";
    ok_ = false;
    return kAllOnes;
  }
  const uint64_t remaining = bits_remaining();
  if (remaining < static_cast<uint64_t>(n)) {
    LOG(ERROR) << "Tried to read " << n << " bits, but only <= " << remaining << " remain";
    ok_ = false;
    return kAllOnes;
  }
  // Places each byte right below the pending bits. At most 31 bits are present when a byte is
  // loaded, so at most 39 are held and the shift stays positive.
  while (bit_count_ < n) {
    buffer_ |= static_cast<uint64_t>(*position_++) << (56 - bit_count_);
    bit_count_ += 8;
  }
  const uint32_t value = static_cast<uint32_t>(buffer_ >> (64 - n));
  buffer_ <<= n;
  bit_count_ -= n;
  return value;
}

// Only the rest of a partly read byte is dropped, since position_ already points past that byte.
void ProjectionDecoder::BitReader::Align() {
  buffer_ = 0;
  bit_count_ = 0;
}

void ProjectionDecoder::BitReader::SkipBytes(int64_t n) {
  if (!ok_) return;
  if (n < 0) {
    LOG(ERROR) << "Tried to skip " << n << " bytes";
    ok_ = false;
    return;
  }
  if (static_cast<uint64_t>(n) > bits_remaining() / 8) {
    LOG(ERROR) << "Tried to skip more bits than remain";
    ok_ = false;
    return;
  }
  // With bits pending, moving position_ would join them to bytes from after the gap.
  if (bit_count_ != 0) {
    LOG(ERROR) << "Reader must be aligned to skip bytes";
    ok_ = false;
    return;
  }
  position_ += n;
}

// ---------------------------------------------------------------------------
// Entries

ProjectionDecoder::ProjectionDecoder(const uint8_t* data, size_t size, Sink* sink)
    : sink_(sink), reader_(data, size) {}

bool ProjectionDecoder::DecodeToSink(const uint8_t* data, size_t size, Sink* sink) {
  ProjectionDecoder decoder(data, size, sink);
  decoder.DecodeProjectionBox();
  return !decoder.failed_;
}

bool ProjectionDecoder::DecodeBoxContentsToSink(uint8_t version, uint32_t flags,
                                                const uint8_t* data, size_t size, Sink* sink) {
  ProjectionDecoder decoder(data, size, sink);
  decoder.DecodeProjectionBoxContents(version, flags);
  return !decoder.failed_;
}

bool ProjectionDecoder::DecodeMeshesToSink(uint8_t version, uint32_t flags, uint32_t crc,
                                           const std::string& encoding, const uint8_t* data,
                                           size_t size, Sink* sink) {
  ProjectionDecoder decoder(data, size, sink);
  decoder.DecodeCompressedProjectionBoxContents(version, flags, crc, encoding);
  return !decoder.failed_;
}

// ---------------------------------------------------------------------------
// Primitives

bool ProjectionDecoder::VerifyAligned() {
  if (reader_.is_aligned()) return true;
  LOG(ERROR) << "Alignment error";
  Fail();
  return false;
}

bool ProjectionDecoder::VerifyGreater(uint64_t a, uint64_t b) {
  if (a > b) return true;
  LOG(ERROR) << "Expected " << a << " > " << b;
  Fail();
  return false;
}

bool ProjectionDecoder::VerifyEqual(uint64_t a, uint64_t b) {
  if (a == b) return true;
  LOG(ERROR) << "Expected " << a << " == " << b;
  Fail();
  return false;
}

bool ProjectionDecoder::VerifyEqual(const std::string& a, const std::string& b) {
  if (a == b) return true;
  LOG(ERROR) << "Expected " << a << " == " << b;
  Fail();
  return false;
}

bool ProjectionDecoder::VerifyCount(uint32_t count, uint32_t max, const char* over_prefix,
                                    const char* over_middle, const char* zero_message) {
  if (count > max) {
    LOG(ERROR) << over_prefix << count << over_middle << max;
    Fail();
    return false;
  }
  if (count == 0 && zero_message != nullptr) {
    LOG(ERROR) << zero_message;
    Fail();
    return false;
  }
  return true;
}

// Turns a reader failure into a decoder failure. Later calls return early, so "Read error" is
// logged once per decode.
uint32_t ProjectionDecoder::GetBits(int n) {
  if (failed_) return kAllOnes;
  const uint32_t value = reader_.GetBits(n);
  if (!reader_.ok()) {
    LOG(ERROR) << "Read error";
    Fail();
    return kAllOnes;
  }
  return value;
}

uint8_t ProjectionDecoder::GetUInt8() {
  VerifyAligned();
  if (failed_) return 0xFF;
  return static_cast<uint8_t>(GetBits(8));
}

uint32_t ProjectionDecoder::GetUInt32() {
  VerifyAligned();
  return GetBits(32);
}

float ProjectionDecoder::GetFloat() {
  VerifyAligned();
  if (failed_) return 1.0f;
  const uint32_t bits = GetBits(32);
  // All ones would be a NaN, so a failed read yields 1.0f instead.
  if (failed_) return 1.0f;
  float value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

std::string ProjectionDecoder::GetFourCC() {
  VerifyAligned();
  if (failed_) return kError4cc;
  char text[5] = {0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) text[i] = static_cast<char>(GetBits(8));
  if (failed_) return kError4cc;
  return std::string(text);  // ends at the first zero byte
}

void ProjectionDecoder::SkipBytes(int64_t n) {
  if (failed_) return;
  reader_.SkipBytes(n);
  if (!reader_.ok()) {
    LOG(ERROR) << "Failed to skip " << n << " bytes";
    Fail();
  }
}

// ---------------------------------------------------------------------------
// Box structure

void ProjectionDecoder::DecodeProjectionBox() {
  // 20 bytes are the fixed fields: size, type, version with flags, crc and encoding at 4 bytes
  // each, so some payload must follow. A failed read returns all ones and passes the comparison,
  // hence the extra failed_ test.
  if (!VerifyGreater(GetUInt32(), 20) || failed_) return;
  const std::string type = GetFourCC();
  if (failed_) return;
  if (type != codec_strings::kMeshProjBoxType4cc &&
      type != codec_strings::kMeshProjAlternateBoxType4cc) {
    LOG(ERROR) << "Box name " << type << " is not " << codec_strings::kMeshProjBoxType4cc
               << " or " << codec_strings::kMeshProjAlternateBoxType4cc;
    Fail();
    return;
  }
  const uint8_t version = GetUInt8();
  const uint32_t flags = GetBits(24);
  if (failed_) return;
  DecodeProjectionBoxContents(version, flags);
}

void ProjectionDecoder::DecodeProjectionBoxContents(uint8_t version, uint32_t flags) {
  const uint32_t crc = GetUInt32();
  const std::string encoding = GetFourCC();
  if (failed_) return;
  DecodeCompressedProjectionBoxContents(version, flags, crc, encoding);
}

void ProjectionDecoder::DecodeCompressedProjectionBoxContents(uint8_t version, uint32_t flags,
                                                              uint32_t crc,
                                                              const std::string& encoding) {
  if (!VerifyEqual(version, 0) || !VerifyEqual(flags, 0)) return;
  version_ = version;
  flags_ = flags;
  crc_ = crc;
  encoding_ = encoding;
  // A hit ends decoding successfully before the encoding or payload is looked at. The crc is
  // passed on as read and not compared with the data.
  if (sink_->IsCached(crc)) return;
  if (encoding == codec_strings::kCompressionRaw4cc) {
    DecodeChildBoxes();
  } else if (encoding == codec_strings::kCompressionDeflate4cc) {
    DeflateDecompress();
    if (!failed_) DecodeChildBoxes();
  } else {
    LOG(ERROR) << "Invalid compression format " << encoding;
    Fail();
  }
}

// Walks boxes until the input is used up exactly; an empty payload succeeds with no collections.
// remaining_before is taken ahead of the box header, so both size and consumed include its 8
// bytes.
void ProjectionDecoder::DecodeChildBoxes() {
  while (!failed_ && reader_.ok() && reader_.bits_remaining() > 0) {
    const uint64_t remaining_before = reader_.bits_remaining() / 8;
    const uint32_t size = GetUInt32();
    const std::string type = GetFourCC();
    if (failed_) return;
    if (size < 8 || size > remaining_before) {
      LOG(ERROR) << "Invalid box size " << size;
      Fail();
      return;
    }
    // Other types leave consumed at 8, so their whole body is skipped below.
    if (type == codec_strings::kMeshBoxType4cc) DecodeMeshData();
    if (!reader_.is_aligned()) {
      LOG(ERROR) << "Reader finished box in a misaligned state";
      Fail();
    }
    // Must come before consumed is computed, because a failed reader reports 0 bits remaining.
    if (failed_) return;
    const uint64_t consumed = remaining_before - reader_.bits_remaining() / 8;
    // DecodeMeshData does not know the box size, so an overrun shows only here, after the sink
    // already got the collection. A size of 48 with 50 bytes read fails.
    if (consumed > size) {
      LOG(ERROR) << "Box " << type << " overflowed its bounds. Size is " << size << ", but "
                 << consumed << " bytes are read.";
      Fail();
      return;
    }
    SkipBytes(static_cast<int64_t>(size - consumed));
  }
}

void ProjectionDecoder::DeflateDecompress() {
  VLOG(1) << "Decompressing DEFLATE";
  if (!reader_.is_aligned()) {
    LOG(ERROR) << "Data is not 8-bit aligned";
    Fail();
    return;
  }
  const uint64_t input_size = reader_.bits_remaining() / 8;
  if (input_size >= (uint64_t{1} << 32)) {
    LOG(ERROR) << "Data is bigger than zlib's uInt max";
    Fail();
    return;
  }
  z_stream stream;
  // Zeroed allocator fields select zlib's default allocators. The -15 below means raw DEFLATE with
  // a 32 KB window and no zlib header.
  std::memset(&stream, 0, sizeof(stream));
  int ret = inflateInit2(&stream, -15);
  if (ret != Z_OK) {
    LOG(ERROR) << "zlib inflateInit2 error: " << ret;
    Fail();
    return;
  }
  stream.next_in = const_cast<Bytef*>(reader_.aligned_raw_bytes());
  stream.avail_in = static_cast<uInt>(input_size);
  std::vector<uint8_t> out;
  while (true) {
    const size_t filled = out.size();
    out.resize(filled + kInflateChunk);
    // Set again on every pass, since resize may have moved the buffer.
    stream.next_out = out.data() + filled;
    stream.avail_out = kInflateChunk;
    ret = inflate(&stream, Z_NO_FLUSH);
    const size_t total = filled + kInflateChunk - stream.avail_out;
    // Tested before the end of the stream, so a stream whose last chunk crosses the cap is refused
    // too.
    if (total > kMaxInflatedBytes) {
      LOG(ERROR) << "DEFLATE data inflates beyond the maximum of " << kMaxInflatedBytes
                 << " bytes";
      inflateEnd(&stream);
      Fail();
      return;
    }
    if (ret == Z_STREAM_END) {
      out.resize(total);
      break;
    }
    // Z_OK with a full chunk means more output may be waiting. Z_OK with room left means the input
    // ran out before the stream ended.
    if (ret != Z_OK || stream.avail_out != 0) {
      LOG(ERROR) << "zlib inflate error: " << ret;
      inflateEnd(&stream);
      Fail();
      return;
    }
  }
  ret = inflateEnd(&stream);
  if (ret != Z_OK) {
    LOG(ERROR) << "zlib inflateEnd error: " << ret;
    Fail();
    return;
  }
  // inflated_ owns the bytes reader_ points into, so it must stay unchanged for the rest of the
  // decode.
  inflated_ = std::move(out);
  reader_ = BitReader(inflated_.data(), inflated_.size());
}

// ---------------------------------------------------------------------------
// "mesh" body

void ProjectionDecoder::DecodeMeshData() {
  // Begin is sent before anything is checked and End only after the last list, so a sink must
  // treat a collection without its End as incomplete.
  sink_->BeginMeshCollection();

  const uint32_t coordinate_count = GetUInt32();
  if (failed_) return;
  if (!VerifyCount(coordinate_count, kMaxCoordinateCount, "Coordinate count of ",
                   " exceeds maximum of ", "Too few coordinates")) {
    return;
  }
  for (uint32_t i = 0; i < coordinate_count; ++i) sink_->AddCoordinate(GetFloat());
  if (failed_) return;

  const uint32_t vertex_count = GetUInt32();
  if (failed_) return;
  if (!VerifyCount(vertex_count, kMaxVertexCount, "Vertex count of ", " exceeds maximum of ",
                   "Too few vertices")) {
    return;
  }
  // Four coordinates give log2(8) = 3 bits, enough for the zigzag codes 0 to 6 of deltas -3 to 3.
  // The count is at least 1 here, so the logarithm is defined.
  const int coordinate_bits = IndexBits(coordinate_count);
  const int32_t max_coordinate = static_cast<int32_t>(coordinate_count) - 1;
  auto in_table = [max_coordinate](int32_t i) { return i >= 0 && i <= max_coordinate; };
  // Starts at zero, so the first delta is the first vertex's index itself.
  IndexedVert running;
  for (uint32_t i = 0; i < vertex_count; ++i) {
    IndexedVert delta;
    delta.x = ZigzagDecode(GetBits(coordinate_bits));
    delta.y = ZigzagDecode(GetBits(coordinate_bits));
    delta.z = ZigzagDecode(GetBits(coordinate_bits));
    delta.u = ZigzagDecode(GetBits(coordinate_bits));
    delta.v = ZigzagDecode(GetBits(coordinate_bits));
    running += delta;
    // This also stops the loop after a failed read, whose delta of -2147483648 pushes the sum
    // below zero.
    if (!in_table(running.x) || !in_table(running.y) || !in_table(running.z) ||
        !in_table(running.u) || !in_table(running.v)) {
      LOG(ERROR) << "Coordinate index OOB";
      Fail();
      return;
    }
    sink_->AddVertex(running);
  }

  Align();
  const uint32_t list_count = GetUInt32();
  if (failed_) return;
  if (!VerifyCount(list_count, kMaxMeshCount, "Mesh instance count of ",
                   " exceeds maximum of ", nullptr)) {
    return;
  }
  const int vertex_bits = IndexBits(vertex_count);
  for (uint32_t list = 0; list < list_count; ++list) {
    // The full vertex table is charged for each list, across all boxes of the payload. One box at
    // its limits, 32 x 32000 = 1024000, just fits.
    payload_mesh_vertices_ += vertex_count;
    if (payload_mesh_vertices_ > kMaxPayloadMeshVertices) {
      LOG(ERROR) << "Meshes of the payload hold more than " << kMaxPayloadMeshVertices
                 << " vertices";
      Fail();
      return;
    }
    sink_->BeginMeshInstance();
    const uint8_t texture_id = GetUInt8();
    if (failed_) return;
    sink_->SetTextureId(texture_id);
    const uint8_t index_type = GetUInt8();
    if (failed_) return;
    switch (index_type) {
      case kTriangles:
      case kTriangleStrip:
      case kTriangleFan:
        sink_->SetMeshGeometryType(static_cast<MeshGeometryType>(index_type));
        break;
      default:
        LOG(ERROR) << "Unknown mesh geometry type " << static_cast<char>(index_type);
        Fail();
        return;
    }
    const uint32_t index_count = GetUInt32();
    if (failed_) return;
    if (!VerifyCount(index_count, kMaxTriangleIndexCount, "Vertex indices count of ",
                     " exceeds the maximum of ", nullptr)) {
      return;
    }
    payload_indices_ += index_count;
    if (payload_indices_ > kMaxPayloadIndices) {
      LOG(ERROR) << "Meshes of the payload hold more than " << kMaxPayloadIndices << " indices";
      Fail();
      return;
    }
    // Indices are coded afresh for each list, starting from 0.
    int32_t index = 0;
    for (uint32_t k = 0; k < index_count; ++k) {
      index = Wrap(int64_t{index} + ZigzagDecode(GetBits(vertex_bits)));
      if (index < 0 || static_cast<uint32_t>(index) >= vertex_count) {
        LOG(ERROR) << "Triangle vertex index " << index << " is OOB";
        Fail();
        return;
      }
      sink_->AddVertexIndex(static_cast<size_t>(index));
    }
    // Drops the padding so that the next list starts on a byte boundary; GetUInt8 would fail
    // otherwise.
    Align();
    sink_->EndMeshInstance();
  }
  sink_->EndMeshCollection();
}

}  // namespace tessaly
