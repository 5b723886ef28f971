// Test helpers: hand-built mesh-projection payloads, written field by field
// so that tests can place any value (limits, bad sizes, stray bytes) where
// the encoder never would.
#ifndef VR_TESSALY_PROJECTION_CODEC_PAYLOAD_TEST_UTIL_H_
#define VR_TESSALY_PROJECTION_CODEC_PAYLOAD_TEST_UTIL_H_

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zlib.h"

namespace tessaly {
namespace testing {

// Most-significant-bit-first writer into a growing byte vector.
class Bits {
 public:
  Bits& Put(uint64_t value, int n) {
    for (int i = n - 1; i >= 0; --i) PutBit((value >> i) & 1);
    return *this;
  }
  Bits& U8(uint8_t v) { return Put(v, 8); }
  Bits& U32(uint32_t v) { return Put(v, 32); }
  Bits& Float(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return U32(bits);
  }
  Bits& FourCC(const std::string& s) {
    for (char c : s) U8(static_cast<uint8_t>(c));
    return *this;
  }
  Bits& Bytes(const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) U8(b);
    return *this;
  }
  Bits& Align() {
    while (bit_count_ % 8 != 0) PutBit(0);
    return *this;
  }
  // Zigzag-coded delta in `n` bits.
  Bits& Delta(int32_t d, int n) {
    const uint32_t z = (static_cast<uint32_t>(d) << 1) ^ static_cast<uint32_t>(d >> 31);
    return Put(z, n);
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  void PutBit(int bit) {
    if (bit_count_ % 8 == 0) bytes_.push_back(0);
    if (bit) bytes_.back() |= static_cast<uint8_t>(0x80 >> (bit_count_ % 8));
    ++bit_count_;
  }
  std::vector<uint8_t> bytes_;
  uint64_t bit_count_ = 0;
};

inline int IndexBits(uint32_t n) { return static_cast<int>(std::ceil(std::log2(2.0 * n))); }

struct ListSpec {
  uint8_t texture_id = 0;
  uint8_t index_type = 1;
  std::vector<int32_t> indices;
  // When set, the count written instead of indices.size().
  int64_t claimed_count = -1;
};

// A "mesh" child box whose size field is the body's true size plus
// `size_adjust`. Vertices are given as coordinate-table indices.
inline std::vector<uint8_t> MeshBox(const std::vector<float>& coordinates,
                                    const std::vector<std::vector<int32_t>>& vertices,
                                    const std::vector<ListSpec>& lists, int64_t size_adjust = 0,
                                    int64_t claimed_vertex_count = -1,
                                    int64_t claimed_coordinate_count = -1) {
  Bits body;
  body.U32(claimed_coordinate_count >= 0 ? claimed_coordinate_count : coordinates.size());
  for (float c : coordinates) body.Float(c);
  body.U32(claimed_vertex_count >= 0 ? claimed_vertex_count : vertices.size());
  const int bc = IndexBits(coordinates.empty() ? 1 : coordinates.size());
  std::vector<int32_t> previous(5, 0);
  for (const std::vector<int32_t>& v : vertices) {
    for (int k = 0; k < 5; ++k) body.Delta(v[k] - previous[k], bc);
    previous = v;
  }
  body.Align();
  body.U32(lists.size());
  const int bv = IndexBits(vertices.empty() ? 1 : vertices.size());
  for (const ListSpec& list : lists) {
    body.U8(list.texture_id).U8(list.index_type);
    body.U32(list.claimed_count >= 0 ? list.claimed_count : list.indices.size());
    int32_t previous_index = 0;
    for (int32_t i : list.indices) {
      body.Delta(i - previous_index, bv);
      previous_index = i;
    }
    body.Align();
  }
  Bits box;
  box.U32(static_cast<uint32_t>(body.bytes().size() + 8 + size_adjust)).FourCC("mesh");
  box.Bytes(body.bytes());
  return box.bytes();
}

// A child box of any type with an opaque body.
inline std::vector<uint8_t> OtherBox(const std::string& type, size_t body_size) {
  Bits box;
  box.U32(static_cast<uint32_t>(body_size + 8)).FourCC(type);
  box.Bytes(std::vector<uint8_t>(body_size, 0xAB));
  return box.bytes();
}

// Box contents from the crc on: crc, encoding, payload.
inline std::vector<uint8_t> Contents(const std::vector<uint8_t>& payload,
                                     const std::string& encoding = "raw ", uint32_t crc = 0) {
  Bits out;
  out.U32(crc).FourCC(encoding).Bytes(payload);
  return out.bytes();
}

inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Raw DEFLATE (no zlib wrapper) with zlib at its best level.
inline std::vector<uint8_t> RawDeflate(const std::vector<uint8_t>& data) {
  z_stream stream;
  std::memset(&stream, 0, sizeof(stream));
  deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> out(deflateBound(&stream, data.size()));
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Raw inflate of a whole stream; empty on error.
inline std::vector<uint8_t> RawInflate(const uint8_t* data, size_t size) {
  z_stream stream;
  std::memset(&stream, 0, sizeof(stream));
  inflateInit2(&stream, -15);
  std::vector<uint8_t> out;
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);
  int ret = Z_OK;
  while (ret == Z_OK) {
    uint8_t chunk[4096];
    stream.next_out = chunk;
    stream.avail_out = sizeof(chunk);
    ret = inflate(&stream, Z_NO_FLUSH);
    out.insert(out.end(), chunk, chunk + sizeof(chunk) - stream.avail_out);
  }
  inflateEnd(&stream);
  if (ret != Z_STREAM_END) out.clear();
  return out;
}

}  // namespace testing
}  // namespace tessaly

#endif  // VR_TESSALY_PROJECTION_CODEC_PAYLOAD_TEST_UTIL_H_
