/*
 * Checks the encoder against prebuilt boxes, against the decoder, and against simple local models
 * of its choices. Encode produces the box bytes and DecodeBox feeds them back through
 * MeshDecoderSink, while LinearTable and ZopfliSize recompute the coordinate table and the
 * compressed size. The helpers rely on fixed offsets: size at 0, type at 4, version and flags at
 * 8, CRC at 12, encoding at 16 and payload at 20. The remaining tests cover refused input, the
 * vertex limit and OBJ files.
 */
#include "vr/tessaly/projection_codec/projection_encoder.h"

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "vr/pelton/common/file_util.h"
#include "vr/tessaly/geometry/mesh_util.h"
#include "vr/tessaly/geometry/test_meshes.h"
#include "vr/tessaly/geometry/wavefront_obj.h"
#include "vr/tessaly/projection_codec/mesh_decoder_sink.h"
#include "vr/tessaly/projection_codec/payload_test_util.h"
#include "zlib.h"
#include "zopfli/deflate.h"

namespace tessaly {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

// Built by make_payload_fixtures.py from the format rules, CRC from Python's
// zlib.crc32.
#include "vr/tessaly/projection_codec/payload_fixtures.inc"

// Returns a value, so it cannot use the ASSERT macros, which need a void function. A failure is
// recorded and an empty vector comes back.
Bytes Encode(const std::vector<std::vector<const Mesh*>>& meshes,
             ProjectionEncoder::CompressionType type) {
  auto box = ProjectionEncoder::EncodeMultiMeshProto(meshes, type);
  EXPECT_TRUE(box.ok()) << box.status();
  return box.ok() ? **box : Bytes();
}

// The bytes are widened before shifting, so a first byte of 0x80 or more does not shift into the
// sign of an int. 00 00 01 2C reads as 300.
uint32_t BigEndian32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

std::string Encoding(const Bytes& box) { return std::string(box.begin() + 16, box.begin() + 20); }

// Decodes through the entry the movie-box reader uses: contents after the
// version and flags.
std::vector<MeshCollection> DecodeBox(const Bytes& box) {
  std::vector<MeshCollection> out;
  // Byte 8 is the version, and the mask removes it from the same word to leave the 24 flag bits.
  // The contents passed on begin with the CRC at byte 12.
  MeshDecoderSink::DecodeBoxContents(box[8], BigEndian32(&box[8]) & 0xFFFFFF, box.data() + 12,
                                     box.size() - 12, &out);
  return out;
}

// Differs from the plain quad in its x positions and texture id, so a stereo box with swapped or
// repeated meshes cannot match the fixture.
Mesh ShiftedQuad() {
  Mesh quad = testing::MakeQuad();
  for (Mesh::Vertex& v : *quad.mutable_vertices()) {
    v.mutable_position()->set_x(v.position().x() + 0.5f);
  }
  quad.set_texture_id(7);
  return quad;
}

// Comparing with bytes built elsewhere catches a mistake that encoder and decoder share, which a
// round trip would miss.
TEST(ProjectionEncoderTest, MatchesIndependentlyBuiltBoxes) {
  const Mesh quad = testing::MakeQuad();
  const Bytes mono = Encode({{&quad}}, ProjectionEncoder::kRaw);
  EXPECT_THAT(mono, ElementsAreArray(kQuadBox));
  EXPECT_EQ(BigEndian32(&mono[12]), kQuadBoxCrc);

  const Mesh right = ShiftedQuad();
  const Bytes stereo = Encode({{&quad}, {&right}}, ProjectionEncoder::kRaw);
  EXPECT_THAT(stereo, ElementsAreArray(kStereoQuadBox));
  EXPECT_EQ(BigEndian32(&stereo[12]), kStereoQuadBoxCrc);
}

TEST(ProjectionEncoderTest, HeaderFields) {
  const Mesh grid = testing::MakeGridMesh(20, 12);
  for (auto type : {ProjectionEncoder::kRaw, ProjectionEncoder::kDeflate}) {
    const Bytes box = Encode({{&grid}}, type);
    // Fatal, so the fixed offsets below are read only when the box is longer than its header.
    ASSERT_GT(box.size(), 20u);
    // The size field counts the whole box, including the 20 header bytes.
    EXPECT_EQ(BigEndian32(&box[0]), box.size());
    EXPECT_EQ(std::string(box.begin() + 4, box.begin() + 8), "ytmp");
    EXPECT_EQ(BigEndian32(&box[8]), 0u);
    // The checksum starts at byte 16, so it covers the encoding code as well as the payload, but
    // not the fields before it.
    EXPECT_EQ(BigEndian32(&box[12]), crc32(0, box.data() + 16, box.size() - 16));
  }
}

// Indices must survive exactly, but they are compared with the strip form of the original, because
// the encoder converts other geometry to a strip. Vertices keep their count and order, while their
// values may move by up to 1e-6 when they join a nearby table entry.
void ExpectRoundTrip(const Mesh& original, const Mesh& decoded) {
  const std::unique_ptr<Mesh> strip = CloneWithTriangleStripGeometry(original);
  EXPECT_EQ(decoded.geometry_type(), Mesh::TRIANGLE_STRIP);
  EXPECT_THAT(decoded.indices(), ElementsAreArray(strip->indices()));
  // Fatal, because the loop reads both meshes at the same positions.
  ASSERT_EQ(decoded.vertices_size(), original.vertices_size());
  for (int i = 0; i < original.vertices_size(); ++i) {
    const Mesh::Vertex& a = original.vertices(i);
    const Mesh::Vertex& b = decoded.vertices(i);
    EXPECT_NEAR(a.position().x(), b.position().x(), 1e-6) << i;
    EXPECT_NEAR(a.position().y(), b.position().y(), 1e-6) << i;
    EXPECT_NEAR(a.position().z(), b.position().z(), 1e-6) << i;
    EXPECT_NEAR(a.texture_coordinate().u(), b.texture_coordinate().u(), 1e-6) << i;
    EXPECT_NEAR(a.texture_coordinate().v(), b.texture_coordinate().v(), 1e-6) << i;
  }
  EXPECT_TRUE(MeshesEquivalent(original, decoded, 1e-6f));
}

TEST(ProjectionEncoderTest, MonoAndStereoRoundTrip) {
  const struct {
    uint32_t texture_id;
    bool present;
    uint32_t decoded;
  } kTextures[] = {{0, false, 0}, {1, true, 1}, {255, true, 255}, {300, true, 44}};
  for (auto type : {ProjectionEncoder::kRaw, ProjectionEncoder::kDeflate}) {
    for (const auto& t : kTextures) {
      Mesh left = testing::MakeGridMesh(17, 9);
      left.set_texture_id(t.texture_id);
      const std::vector<MeshCollection> mono = DecodeBox(Encode({{&left}}, type));
      ASSERT_EQ(mono.size(), 1u);
      ASSERT_EQ(mono[0].meshes.size(), 1u);
      ExpectRoundTrip(left, *mono[0].meshes[0]);
      EXPECT_EQ(mono[0].meshes[0]->has_texture_id(), t.present) << t.texture_id;
      EXPECT_EQ(mono[0].meshes[0]->texture_id(), t.decoded) << t.texture_id;

      // The second mesh has other dimensions than the first, so boxes decoded in the wrong order
      // fail the comparison.
      Mesh right = testing::MakeGridMesh(5, 30);
      right.set_texture_id(2);
      const std::vector<MeshCollection> stereo = DecodeBox(Encode({{&left}, {&right}}, type));
      ASSERT_EQ(stereo.size(), 2u);
      ASSERT_EQ(stereo[1].meshes.size(), 1u);
      ExpectRoundTrip(left, *stereo[0].meshes[0]);
      ExpectRoundTrip(right, *stereo[1].meshes[0]);
      EXPECT_EQ(stereo[1].meshes[0]->texture_id(), 2u);
    }
  }
}

// Uses the same options, block type and final flag as the encoder, so it yields the size the
// encoder compares with the raw payload.
size_t ZopfliSize(const uint8_t* data, size_t size) {
  ZopfliOptions options;
  ZopfliInitOptions(&options);
  unsigned char bit_pointer = 0;
  unsigned char* out = nullptr;
  size_t out_size = 0;
  ZopfliDeflate(&options, 2, 1, data, size, &bit_pointer, &out, &out_size);
  free(out);
  return out_size;
}

TEST(ProjectionEncoderTest, DeflateOnlyWhenStrictlySmaller) {
  const Mesh quad = testing::MakeQuad();
  const Mesh grid = testing::MakeGridMesh(40, 30);
  // One small and one large mesh, so that both outcomes of the size comparison can occur.
  for (const Mesh* mesh : {&quad, &grid}) {
    const Bytes raw = Encode({{mesh}}, ProjectionEncoder::kRaw);
    const Bytes deflate = Encode({{mesh}}, ProjectionEncoder::kDeflate);
    EXPECT_EQ(Encoding(raw), "raw ");
    const size_t raw_payload = raw.size() - 20;
    // The expected choice is computed from the payload instead of being assumed per mesh.
    const bool smaller = ZopfliSize(raw.data() + 20, raw_payload) < raw_payload;
    if (!smaller) {
      // A discarded compression must leave no trace: header, CRC and payload equal those of the
      // raw box.
      EXPECT_EQ(deflate, raw);
      continue;
    }
    ASSERT_EQ(Encoding(deflate), "dfl8");
    EXPECT_LT(deflate.size(), raw.size());
    // The body is a raw DEFLATE stream of the raw payload.
    const Bytes inflated = testing::RawInflate(deflate.data() + 20, deflate.size() - 20);
    EXPECT_EQ(inflated, Bytes(raw.begin() + 20, raw.end()));
  }
  // Pins the grid to the compressed branch, so the loop above cannot pass through the raw branch
  // alone.
  EXPECT_EQ(Encoding(Encode({{&grid}}, ProjectionEncoder::kDeflate)), "dfl8");
}

TEST(ProjectionEncoderTest, UnknownCompressionTypeKeepsTheRawPayload) {
  const Mesh grid = testing::MakeGridMesh(40, 30);
  // 7 names no enumerator and reaches the default case of FinalizeEncodeData, which keeps the raw
  // payload set up before the switch.
  EXPECT_EQ(Encode({{&grid}}, static_cast<ProjectionEncoder::CompressionType>(7)),
            Encode({{&grid}}, ProjectionEncoder::kRaw));
}

// The coordinate table a linear scan builds, as the format defines it.
std::vector<float> LinearTable(const Mesh& mesh) {
  std::vector<float> table;
  auto add = [&table](float value) {
    for (float c : table) {
      const double d = static_cast<double>(value - c);
      if (d > -1e-6 && d < 1e-6) return;
    }
    table.push_back(value);
  };
  for (const Mesh::Vertex& v : mesh.vertices()) {
    add(v.position().x());
    add(v.position().y());
    add(v.position().z());
    add(v.texture_coordinate().u());
    add(v.texture_coordinate().v());
  }
  return table;
}

// Reads the table of the first mesh box, so it needs a raw payload. The 20 header bytes and the 8
// bytes of child size and type put the count at byte 28 and the first value at byte 32.
std::vector<float> EncodedTable(const Bytes& box) {
  const uint8_t* body = box.data() + 20 + 8;
  std::vector<float> table(BigEndian32(body));
  for (size_t i = 0; i < table.size(); ++i) {
    const uint32_t bits = BigEndian32(body + 4 + 4 * i);
    // Copies the bit pattern, which keeps the sign of zero for the comparison by bytes.
    std::memcpy(&table[i], &bits, 4);
  }
  return table;
}

TEST(ProjectionEncoderTest, CoordinateTableMatchesTheLinearScan) {
  // Values on a 0.3e-6 grid so that many fall within 1e-6 of one, two or
  // three earlier entries, plus zeros of both signs and infinities.
  std::mt19937 rng(11);
  // Entries three steps apart differ by about 0.9e-6 and merge; four steps, about 1.2e-6, stay
  // separate. The fixed seed makes the rounds repeatable.
  std::uniform_int_distribution<int> step(-40, 40);
  for (int round = 0; round < 20; ++round) {
    Mesh mesh;
    for (int i = 0; i < 60; ++i) {
      float c[5];
      for (float& x : c) x = 0.25f + step(rng) * 3e-7f;
      // Negative zero comes first, so the positive zero of the next vertex must join it and the
      // table must keep the negative one.
      if (i == 7) c[0] = -0.0f;
      if (i == 8) c[1] = 0.0f;
      if (i == 9) c[2] = std::numeric_limits<float>::infinity();
      // The second infinity must get an entry of its own.
      if (i == 10) c[2] = std::numeric_limits<float>::infinity();
      testing::AddVertex(&mesh, c[0], c[1], c[2], c[3], c[4]);
    }
    testing::AddIndices(&mesh, {0, 1, 2});
    const std::vector<float> want = LinearTable(mesh);
    const std::vector<float> got = EncodedTable(Encode({{&mesh}}, ProjectionEncoder::kRaw));
    ASSERT_EQ(got.size(), want.size()) << round;
    for (size_t i = 0; i < want.size(); ++i) {
      // Compares bits because == would accept 0.0 for -0.0.
      EXPECT_EQ(std::memcmp(&got[i], &want[i], 4), 0) << round << " " << i;
    }
  }
}

TEST(ProjectionEncoderTest, NearEqualCoordinatesShareAnEntry) {
  Mesh mesh;
  // 0.5000005 is 5e-7 from 0.5 and joins it, while 0.500002 is 2e-6 away and opens a second entry,
  // so five components leave two values.
  testing::AddVertex(&mesh, 0.5f, 0.5000005f, 0.500002f, 0.5f, 0.5f);
  testing::AddIndices(&mesh, {0, 0, 0});
  const std::vector<float> table = EncodedTable(Encode({{&mesh}}, ProjectionEncoder::kRaw));
  EXPECT_THAT(table, ::testing::ElementsAre(0.5f, 0.500002f));
}

// Repeats one triangle over three vertices, which lets the index count grow while vertices and
// coordinates stay few.
Mesh ManySeparateTriangles(int count) {
  Mesh mesh;
  testing::AddVertex(&mesh, 0, 0, 0, 0, 0);
  testing::AddVertex(&mesh, 1, 0, 0, 1, 0);
  testing::AddVertex(&mesh, 1, 1, 0, 1, 1);
  for (int i = 0; i < count; ++i) testing::AddIndices(&mesh, {0, 1, 2});
  return mesh;
}

TEST(ProjectionEncoderTest, RefusesInputTheDecoderWouldRefuse) {
  const Mesh quad = testing::MakeQuad();
  Mesh bad_index = quad;
  // Position 2 now names vertex 4, but the quad's vertices end at 3.
  bad_index.set_indices(2, 4);
  Mesh negative_index = quad;
  negative_index.set_indices(0, -1);
  const Mesh no_vertices;
  Mesh too_many_vertices;
  // The vertices are all zero, so the coordinate table stays at one entry and only the vertex
  // count is over its limit.
  for (int i = 0; i < 32001; ++i) testing::AddVertex(&too_many_vertices, 0, 0, 0, 0, 0);
  Mesh too_many_coordinates;
  for (int i = 0; i < 2001; ++i) {
    // Five values per vertex, none shared: four lie a quarter apart from 0 upwards and the fifth
    // runs down from -1. That makes 2001 * 5 = 10005 entries.
    testing::AddVertex(&too_many_coordinates, i, i + 0.25f, i + 0.5f, i + 0.75f, -i - 1.0f);
  }
  // 30000 triangles are 90000 plain indices, which is below 128000; the indices added to join them
  // into one strip take it over the limit.
  const Mesh long_strip = ManySeparateTriangles(30000);

  const struct Case {
    const char* name;
    std::vector<std::vector<const Mesh*>> meshes;
    const char* message;
  } kCases[] = {
      {"no boxes", {}, "one or two mesh boxes, not 0"},
      {"three boxes", {{&quad}, {&quad}, {&quad}}, "one or two mesh boxes, not 3"},
      {"two meshes in a box", {{&quad, &quad}}, "only supports mesh boxes with a single mesh"},
      {"empty box", {{}}, "only supports mesh boxes with a single mesh"},
      {"null mesh", {{nullptr}}, "only supports mesh boxes with a single mesh"},
      {"no vertices", {{&no_vertices}}, "Mesh has no vertices"},
      {"index past the vertices", {{&quad}, {&bad_index}}, "Mesh index 4 at position 2"},
      {"negative index", {{&negative_index}}, "Mesh index -1 at position 0"},
      {"32001 vertices", {{&too_many_vertices}}, "more than the maximum of 32000"},
      {"10005 coordinates", {{&too_many_coordinates}}, "10005 distinct coordinate values"},
      {"long strip", {{&long_strip}}, "more than the maximum of 128000"},
  };
  for (const Case& c : kCases) {
    const auto box = ProjectionEncoder::EncodeMultiMeshProto(c.meshes, ProjectionEncoder::kRaw);
    EXPECT_TRUE(util::IsInvalidArgument(box.status())) << c.name << ": " << box.status();
    // Matches a substring, since errors from a mesh are annotated with its position.
    EXPECT_THAT(std::string(box.status().message()), HasSubstr(c.message)) << c.name;
  }

  // At the limits the box is written and decodes.
  Mesh at_limit_vertices;
  for (int i = 0; i < 32000; ++i) testing::AddVertex(&at_limit_vertices, 0, 0, 0, 0, 0);
  // The step from 0 to 31999 is the largest possible here. It zigzags to 63998 and fits the 16
  // bits that 32000 vertices get.
  testing::AddIndices(&at_limit_vertices, {0, 31999, 1});
  const std::vector<MeshCollection> decoded =
      DecodeBox(Encode({{&at_limit_vertices}}, ProjectionEncoder::kRaw));
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0].meshes[0]->vertices_size(), 32000);
}

TEST(ProjectionEncoderTest, WavefrontObjFiles) {
  const Mesh grid = testing::MakeGridMesh(6, 5);
  const std::string path = ::testing::TempDir() + "/grid.obj";
  ASSERT_TRUE(vr_pelton::SetFileContents(path, MeshToObjFormat(grid)));
  const auto box = ProjectionEncoder::EncodeWavefrontObj(path, ProjectionEncoder::kRaw);
  ASSERT_TRUE(box.ok()) << box.status();
  // The expected box is made from the reloaded text, not from grid, so a change of values in the
  // OBJ text cannot cause a mismatch.
  const std::unique_ptr<Mesh> loaded = LoadWavefrontObjMesh(MeshToObjFormat(grid));
  EXPECT_EQ(**box, Encode({{loaded.get()}}, ProjectionEncoder::kRaw));

  EXPECT_FALSE(ProjectionEncoder::EncodeWavefrontObj(::testing::TempDir() + "/none.obj",
                                                     ProjectionEncoder::kRaw)
                   .ok());
  const std::string bad = ::testing::TempDir() + "/bad.obj";
  // The face names vertex 2 and texture coordinate 2, but the text defines one of each, so no mesh
  // is loaded.
  ASSERT_TRUE(vr_pelton::SetFileContents(bad, "v 0 0 0\nvt 0 0\nf 1/1 2/2 1/1\n"));
  EXPECT_TRUE(util::IsInvalidArgument(
      ProjectionEncoder::EncodeWavefrontObj(bad, ProjectionEncoder::kRaw).status()));
}

}  // namespace
}  // namespace tessaly
