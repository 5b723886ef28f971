/*
 * Runs hand-built payloads through the decoder's entry points and checks the return value, the
 * delivered collections and the logged text together. Most cases go through DecodeContents, which
 * decodes into real meshes and captures the errors; the budget tests use a counting sink instead,
 * so that no large meshes are built. Payloads come from the test helpers, which can write counts
 * and sizes that disagree with the data. The bit reader and the index arithmetic are also tested
 * directly, without a payload around them.
 */
#include "vr/tessaly/projection_codec/projection_decoder.h"

#include <functional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "base/testing/log_capture.h"
#include "vr/tessaly/projection_codec/mesh_decoder_sink.h"
#include "vr/tessaly/projection_codec/payload_test_util.h"

namespace tessaly {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Bits;
using testing::Concat;
using testing::Contents;
using testing::ListSpec;
using testing::MeshBox;
using testing::OtherBox;

using Bytes = std::vector<uint8_t>;

struct Result {
  bool ok = false;
  std::vector<MeshCollection> collections;
  std::string log;
};

// A null is_cached leaves the sink's own default in place. The sink holds a pointer into result,
// and its block ends before the log text is stored and result is returned.
Result DecodeContents(const Bytes& contents, uint8_t version = 0, uint32_t flags = 0,
                      std::function<bool(uint32_t)> is_cached = nullptr) {
  Result result;
  testing_util::LogCapture log(google::GLOG_ERROR);
  {
    MeshDecoderSink sink(&result.collections);
    if (is_cached) sink.SetIsCachedProc(is_cached);
    result.ok = ProjectionDecoder::DecodeBoxContentsToSink(version, flags, contents.data(),
                                                           contents.size(), &sink);
  }
  result.log = log.text();
  return result;
}

// Uses table entry 0 for all five components, so it is valid with any non-empty coordinate table.
const std::vector<int32_t> kZeroVertex = {0, 0, 0, 0, 0};

// A triangle whose five coordinates come from a four-entry table.
Bytes TriangleBox(uint8_t texture_id = 0, int64_t size_adjust = 0) {
  // The vertices resolve to (0, 0, -1, 0, 0), (1, 0, -1, 1, 0) and (1, 1, -1, 1, 1); entry 3 stays
  // unused. The box takes 50 bytes: 8 header, 4 + 16 coordinates, 4 + 6 vertices (45 bits,
  // padded), 4 list count and 8 for the list.
  return MeshBox({0.0f, 1.0f, -1.0f, 0.5f},
                 {{0, 0, 2, 0, 0}, {1, 0, 2, 1, 0}, {1, 1, 2, 1, 1}},
                 {ListSpec{texture_id, 0, {0, 1, 2}}}, size_adjust);
}

TEST(ProjectionDecoderTest, DecodesTheMeshesOfABox) {
  const Result r = DecodeContents(Contents(TriangleBox(9)));
  ASSERT_TRUE(r.ok) << r.log;
  ASSERT_EQ(r.collections.size(), 1u);
  ASSERT_EQ(r.collections[0].meshes.size(), 1u);
  const Mesh& mesh = *r.collections[0].meshes[0];
  EXPECT_EQ(mesh.geometry_type(), Mesh::TRIANGLES);
  EXPECT_TRUE(mesh.has_geometry_type());
  EXPECT_EQ(mesh.texture_id(), 9u);
  EXPECT_THAT(mesh.indices(), ElementsAre(0, 1, 2));
  ASSERT_EQ(mesh.vertices_size(), 3);
  EXPECT_EQ(mesh.vertices(1).position().x(), 1.0f);
  EXPECT_EQ(mesh.vertices(1).position().z(), -1.0f);
  EXPECT_EQ(mesh.vertices(2).texture_coordinate().v(), 1.0f);
  EXPECT_TRUE(mesh.IsInitialized());
}

// Every list becomes a mesh with the whole vertex table, even the third one without indices.
// Texture id 0 ends up unset in the mesh. Index deltas may be negative or zero: 1, 0, 1, 1 is
// coded as 1, -1, 1, 0.
TEST(ProjectionDecoderTest, ListsShareTheBoxVerticesAndMapTheirTypes) {
  const Bytes box = MeshBox({0.0f, 1.0f}, {kZeroVertex, {1, 1, 1, 1, 1}},
                            {ListSpec{0, 0, {0, 1, 0}}, ListSpec{3, 1, {1, 0, 1, 1}},
                             ListSpec{255, 2, {}}});
  const Result r = DecodeContents(Contents(box));
  ASSERT_TRUE(r.ok) << r.log;
  ASSERT_EQ(r.collections.size(), 1u);
  const auto& meshes = r.collections[0].meshes;
  ASSERT_EQ(meshes.size(), 3u);
  EXPECT_EQ(meshes[0]->geometry_type(), Mesh::TRIANGLES);
  EXPECT_EQ(meshes[1]->geometry_type(), Mesh::TRIANGLE_STRIP);
  EXPECT_EQ(meshes[2]->geometry_type(), Mesh::TRIANGLE_FAN);
  EXPECT_FALSE(meshes[0]->has_texture_id());
  EXPECT_EQ(meshes[1]->texture_id(), 3u);
  EXPECT_EQ(meshes[2]->texture_id(), 255u);
  for (const auto& mesh : meshes) EXPECT_EQ(mesh->vertices_size(), 2);
  EXPECT_THAT(meshes[1]->indices(), ElementsAre(1, 0, 1, 1));
}

TEST(ProjectionDecoderTest, OneCoordinateUsesOneBitFields) {
  // Five 1-bit zero fields per vertex: three vertices fit in two bytes.
  Bits body;
  body.U32(1).Float(0.25f).U32(3).Put(0, 15).Align().U32(0);
  Bits box;
  box.U32(body.bytes().size() + 8).FourCC("mesh").Bytes(body.bytes());
  // Header 8, coordinate count 4, one float 4, vertex count 4, vertex bits 2, list count 4: 26
  // bytes. This confirms the hand-built layout before the decoder sees it.
  EXPECT_EQ(box.bytes().size(), 8u + 4 + 4 + 4 + 2 + 4);
  const Result r = DecodeContents(Contents(box.bytes()));
  ASSERT_TRUE(r.ok) << r.log;
  ASSERT_EQ(r.collections.size(), 1u);
  EXPECT_THAT(r.collections[0].meshes, IsEmpty());
}

std::vector<float> Coordinates(size_t n) { return std::vector<float>(n, 0.5f); }

// Pairs each limit with the first value past it. A count is refused before its elements are read,
// so the 32001 and 128001 cases can claim the count without supplying the data.
TEST(ProjectionDecoderTest, LimitsHoldExactlyAtTheirValues) {
  const ListSpec empty_list{0, 1, {}};
  const struct Case {
    const char* name;
    std::function<Bytes()> box;
    bool ok;
    const char* message;
  } kCases[] = {
      {"10000 coordinates", [] { return MeshBox(Coordinates(10000), {kZeroVertex}, {}); }, true,
       ""},
      {"10001 coordinates", [] { return MeshBox(Coordinates(10001), {kZeroVertex}, {}); }, false,
       "Coordinate count of 10001 exceeds maximum of 10000"},
      {"0 coordinates", [] { return MeshBox({}, {}, {}, 0, 1); }, false, "Too few coordinates"},
      {"32000 vertices",
       [] { return MeshBox({0.0f}, std::vector<std::vector<int32_t>>(32000, kZeroVertex), {}); },
       true, ""},
      {"32001 vertices", [] { return MeshBox({0.0f}, {}, {}, 0, 32001); }, false,
       "Vertex count of 32001 exceeds maximum of 32000"},
      {"0 vertices", [] { return MeshBox({0.0f}, {}, {}); }, false, "Too few vertices"},
      {"32 lists",
       [&] { return MeshBox({0.0f}, {kZeroVertex}, std::vector<ListSpec>(32, empty_list)); },
       true, ""},
      {"33 lists",
       [&] { return MeshBox({0.0f}, {kZeroVertex}, std::vector<ListSpec>(33, empty_list)); },
       false, "Mesh instance count of 33 exceeds maximum of 32"},
      {"128000 indices",
       [] { return MeshBox({0.0f}, {kZeroVertex}, {ListSpec{0, 0, std::vector<int32_t>(128000)}}); },
       true, ""},
      {"128001 indices",
       [] {
         ListSpec list{0, 0, {}};
         list.claimed_count = 128001;
         return MeshBox({0.0f}, {kZeroVertex}, {list});
       },
       false, "Vertex indices count of 128001 exceeds the maximum of 128000"},
  };
  for (const Case& c : kCases) {
    const Result r = DecodeContents(Contents(c.box()));
    EXPECT_EQ(r.ok, c.ok) << c.name << ": " << r.log;
    if (c.ok) {
      EXPECT_EQ(r.collections.size(), 1u) << c.name;
    } else {
      EXPECT_THAT(r.log, HasSubstr(c.message)) << c.name;
      // EndMeshCollection is not reached in these cases, so nothing is delivered.
      EXPECT_THAT(r.collections, IsEmpty()) << c.name;
    }
  }
}

// The size cases build on the 50-byte triangle box: claiming 51 exceeds the bytes present and is
// refused up front, while claiming 48 is noticed only after 50 bytes have been read. The cut box
// holds 16 bytes (header, count, one float) but claims 20.
TEST(ProjectionDecoderTest, MalformedPayloads) {
  const struct Case {
    const char* name;
    Bytes contents;
    uint8_t version;
    uint32_t flags;
    const char* message;
    // Collections finished before the error stay delivered: 1 where a whole mesh body was decoded
    // first, as with stray bytes after it.
    size_t collections_kept;
  } kCases[] = {
      {"unknown encoding", Contents(TriangleBox(), "zstd"), 0, 0,
       "Invalid compression format zstd", 0},
      {"version 1", Contents(TriangleBox()), 1, 0, "Expected 1 == 0", 0},
      {"flags", Contents(TriangleBox()), 0, 5, "Expected 5 == 0", 0},
      {"child size 4", Contents(Bits().U32(4).FourCC("mesh").U32(0).bytes()), 0, 0,
       "Invalid box size 4", 0},
      {"child size beyond the data", Contents(Concat({TriangleBox(0, 1)})), 0, 0,
       "Invalid box size ", 0},
      {"size smaller than its content", Contents(Concat({TriangleBox(0, -2), {0, 0}})), 0, 0,
       "overflowed its bounds. Size is ", 1},
      {"three stray bytes", Contents(Concat({TriangleBox(), {1, 2, 3}})), 0, 0, "Read error", 1},
      {"vertex index beyond the table",
       Contents(MeshBox({0.0f, 1.0f}, {{0, 0, 0, 0, 0}, {1, 1, 1, 1, 1}, {0, 0, 0, 0, 0}},
                        {ListSpec{0, 0, {0, 1, 3}}})),
       0, 0, "Triangle vertex index 3 is OOB", 0},
      {"coordinate index beyond the table",
       Contents(MeshBox({0.0f, 1.0f}, {{0, 0, 0, 0, 1}, {0, 0, 0, 0, 2}}, {})), 0, 0,
       "Coordinate index OOB", 0},
      {"negative coordinate index", Contents(MeshBox({0.0f, 1.0f}, {{0, -1, 0, 0, 0}}, {})), 0, 0,
       "Coordinate index OOB", 0},
      {"unknown geometry type",
       Contents(MeshBox({0.0f}, {kZeroVertex}, {ListSpec{0, 'Q', {0, 0, 0}}})), 0, 0,
       "Unknown mesh geometry type Q", 0},
      {"cut inside the coordinates", Contents(Bits().U32(20).FourCC("mesh").U32(3).Float(1).bytes()),
       0, 0, "Invalid box size 20", 0},
      {"empty contents", {}, 0, 0, "Read error", 0},
  };
  for (const Case& c : kCases) {
    const Result r = DecodeContents(c.contents, c.version, c.flags);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_THAT(r.log, HasSubstr(c.message)) << c.name;
    EXPECT_EQ(r.collections.size(), c.collections_kept) << c.name;
  }
}

TEST(ProjectionDecoderTest, ReadErrorInsideTheVerticesIsFollowedByTheRangeMessage) {
  // The box claims more vertex bits than the payload holds; the box size
  // covers the payload exactly.
  Bits body;
  // Two coordinates mean 2-bit fields, 10 bits per vertex. The 16 bits stored hold one vertex and
  // three fields of the next; the fourth read fails and its filler decodes to -2147483648, which
  // the range check then reports.
  body.U32(2).Float(0).Float(1).U32(100).Put(0, 10);
  Bits box;
  box.U32(body.bytes().size() + 8).FourCC("mesh").Bytes(body.bytes());
  const Result r = DecodeContents(Contents(box.bytes()));
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.log, HasSubstr("Read error\nCoordinate index OOB"));
}

TEST(ProjectionDecoderTest, ChildBoxesAndExcessBytesAreSkipped) {
  // The "free" box is passed over by its size of 13. The first triangle box claims 3 bytes more
  // than it needs, and the three zeros fill that claim; if they were not skipped, they would be
  // read as the start of the next box.
  const Bytes contents =
      Contents(Concat({OtherBox("free", 5), TriangleBox(1, 3), {0, 0, 0}, TriangleBox(2)}));
  const Result r = DecodeContents(contents);
  ASSERT_TRUE(r.ok) << r.log;
  ASSERT_EQ(r.collections.size(), 2u);
  EXPECT_EQ(r.collections[0].meshes[0]->texture_id(), 1u);
  EXPECT_EQ(r.collections[1].meshes[0]->texture_id(), 2u);
}

TEST(ProjectionDecoderTest, CrcIsOnlyACacheKey) {
  const Bytes contents = Contents(TriangleBox(), "raw ", 0xDEADBEEF);
  EXPECT_TRUE(DecodeContents(contents).ok);
  std::vector<uint32_t> asked;
  // Claiming a hit makes decoding succeed with nothing delivered, and the callback sees the crc
  // once, as stored.
  const Result cached = DecodeContents(contents, 0, 0, [&asked](uint32_t crc) {
    asked.push_back(crc);
    return true;
  });
  EXPECT_TRUE(cached.ok);
  EXPECT_THAT(cached.collections, IsEmpty());
  EXPECT_THAT(asked, ElementsAre(0xDEADBEEFu));
}

TEST(ProjectionDecoderTest, DeflatePayloads) {
  const Bytes payload = Concat({TriangleBox(4), TriangleBox(5)});
  const Bytes deflated = testing::RawDeflate(payload);
  Result r = DecodeContents(Contents(Concat({deflated, {7, 7, 7}}), "dfl8"));
  ASSERT_TRUE(r.ok) << r.log;  // bytes behind the stream are ignored
  ASSERT_EQ(r.collections.size(), 2u);
  EXPECT_EQ(r.collections[1].meshes[0]->texture_id(), 5u);

  // Half a stream never reaches its end marker, so inflate stops short and the child boxes are not
  // walked, which leaves no collections.
  const Bytes cut(deflated.begin(), deflated.begin() + deflated.size() / 2);
  r = DecodeContents(Contents(cut, "dfl8"));
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.log, HasSubstr("zlib inflate error: "));
  EXPECT_THAT(r.collections, IsEmpty());

  // The low three bits of 0xFF announce a last block of the reserved type 3, so zlib reports
  // Z_DATA_ERROR, which is -3.
  r = DecodeContents(Contents({0xFF, 0xFF, 0xFF}, "dfl8"));
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.log, HasSubstr("zlib inflate error: -3"));
}

TEST(ProjectionDecoderTest, InflatedSizeIsCapped) {
  // A few tens of kilobytes of DEFLATE that would inflate to 32 MB of zeros
  // and one byte more.
  const Bytes over(ProjectionDecoder::kMaxInflatedBytes + 1, 0);
  const Bytes bomb = testing::RawDeflate(over);
  ASSERT_LT(bomb.size(), 64u << 10);
  const Result r = DecodeContents(Contents(bomb, "dfl8"));
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.log, HasSubstr("DEFLATE data inflates beyond the maximum of 33554432 bytes"));

  // Exactly at the cap it inflates; the zeros then fail as a child box.
  const Bytes at(ProjectionDecoder::kMaxInflatedBytes, 0);
  // The cap test is strictly greater-than, so a total equal to it passes. The first four zeros are
  // then a size of 0, below the 8-byte header.
  const Result under = DecodeContents(Contents(testing::RawDeflate(at), "dfl8"));
  EXPECT_FALSE(under.ok);
  EXPECT_THAT(under.log, HasSubstr("Invalid box size 0"));
  EXPECT_THAT(under.log, ::testing::Not(HasSubstr("inflates beyond")));
}

// Counts what a decode hands out without building meshes.
class CountingSink : public ProjectionDecoder::Sink {
 public:
  bool IsCached(uint32_t) override { return false; }
  void BeginMeshCollection() override {}
  void AddCoordinate(float) override {}
  void AddVertex(const IndexedVert&) override { ++vertices; }
  // Counted at the start, so a mesh cut short is included, while collections counts only finished
  // ones.
  void BeginMeshInstance() override { ++meshes; }
  void SetTextureId(uint8_t) override {}
  void SetMeshGeometryType(MeshGeometryType) override {}
  void AddVertexIndex(size_t) override { ++indices; }
  void EndMeshInstance() override {}
  void EndMeshCollection() override { ++collections; }
  size_t vertices = 0, meshes = 0, indices = 0, collections = 0;
};

TEST(ProjectionDecoderTest, PayloadBudgetsBoundManySmallBoxes) {
  // Each box: 32 lists over 32000 vertices; every list copies the vertex
  // table, so two such boxes would demand two million mesh vertices from
  // about 40 KB.
  const Bytes big = MeshBox({0.0f}, std::vector<std::vector<int32_t>>(32000, kZeroVertex),
                            std::vector<ListSpec>(32, ListSpec{0, 1, {}}));
  const Bytes payload = Concat({big, big});
  CountingSink sink;
  testing_util::LogCapture log(google::GLOG_ERROR);
  const Bytes contents = Contents(payload);
  EXPECT_FALSE(ProjectionDecoder::DecodeBoxContentsToSink(0, 0, contents.data(), contents.size(),
                                                          &sink));
  // The first box uses the budget exactly: 32 x 32000 = 1024000. The first list of the second box
  // would make it 1056000 and is refused before BeginMeshInstance, so the counts stay at one
  // collection and 32 meshes.
  EXPECT_EQ(sink.collections, 1u);
  EXPECT_EQ(sink.meshes, 32u);
  EXPECT_THAT(log.text(), HasSubstr("Meshes of the payload hold more than 1024000 vertices"));

  // Indices: two boxes of 32 lists of 128000 one-bit indices.
  const Bytes indexed = MeshBox({0.0f}, {kZeroVertex},
                                std::vector<ListSpec>(32, ListSpec{0, 0, std::vector<int32_t>(128000)}));
  std::vector<uint8_t> many;
  for (int i = 0; i < 2; ++i) many.insert(many.end(), indexed.begin(), indexed.end());
  CountingSink index_sink;
  testing_util::LogCapture index_log(google::GLOG_ERROR);
  const Bytes index_contents = Contents(many);
  EXPECT_FALSE(ProjectionDecoder::DecodeBoxContentsToSink(0, 0, index_contents.data(),
                                                          index_contents.size(), &index_sink));
  // Same pattern for indices: the first box's 4096000 just fit, and the second box fails on its
  // first list before any of its indices are sent. With one vertex per mesh, the vertex budget is
  // not reached.
  EXPECT_EQ(index_sink.indices, 32u * 128000);
  EXPECT_THAT(index_log.text(), HasSubstr("Meshes of the payload hold more than 4096000 indices"));
}

TEST(ProjectionDecoderTest, WholeBoxEntry) {
  const Bytes contents = Contents(TriangleBox(6));
  // Prepends size, type and one zero word holding version 0 and flags 0, 12 bytes in all. The size
  // is a parameter so that a case can pass a wrong one.
  auto whole = [&contents](const std::string& type, uint32_t size) {
    return Concat({Bits().U32(size).FourCC(type).U32(0).bytes(), contents});
  };
  for (const char* type : {"ytmp", "mshp"}) {
    const Bytes box = whole(type, contents.size() + 12);
    std::vector<MeshCollection> out;
    MeshDecoderSink::Decode(box.data(), box.size(), &out);
    ASSERT_EQ(out.size(), 1u) << type;
    EXPECT_EQ(out[0].meshes[0]->texture_id(), 6u);
  }
  // A size of 100 passes, since it need only exceed 20; the type is then wrong or, with only 4
  // bytes of input, cannot be read.
  const struct {
    Bytes box;
    const char* message;
  } kBad[] = {
      {whole("abcd", 100), "Box name abcd is not ytmp or mshp"},
      {whole("ytmp", 20), "Expected 20 > 20"},
      {Bits().U32(100).bytes(), "Read error"},
  };
  for (const auto& c : kBad) {
    testing_util::LogCapture log(google::GLOG_ERROR);
    // A null output is enough: these cases fail in the header, before the sink is called.
    MeshDecoderSink sink(nullptr);
    EXPECT_FALSE(ProjectionDecoder::DecodeToSink(c.box.data(), c.box.size(), &sink));
    EXPECT_THAT(log.text(), HasSubstr(c.message));
  }
}

TEST(ProjectionDecoderTest, PayloadEntry) {
  std::vector<MeshCollection> out;
  MeshDecoderSink sink(&out);
  // The data starts directly at the first child box; version, flags, crc and encoding come as
  // arguments instead.
  const Bytes payload = TriangleBox(8);
  EXPECT_TRUE(ProjectionDecoder::DecodeMeshesToSink(0, 0, 0, "raw ", payload.data(),
                                                    payload.size(), &sink));
  ASSERT_EQ(out.size(), 1u);
}

TEST(ProjectionDecoderBitReaderTest, ReadsAndRefusesLikeTheFormatSays) {
  const uint8_t data[] = {0xA5, 0x3C, 0xFF};
  ProjectionDecoder::BitReader reader(data, sizeof(data));
  // 0xA5 is 10100101, so the first three bits are 101. The next nine join its last five bits,
  // 00101, to 0011 from 0x3C.
  EXPECT_EQ(reader.GetBits(3), 0b101u);
  EXPECT_EQ(reader.bits_remaining(), 21u);
  EXPECT_FALSE(reader.is_aligned());
  EXPECT_EQ(reader.GetBits(9), 0b001010011u);
  // Drops the last four bits of 0x3C; the position is already at the third byte.
  reader.Align();
  EXPECT_TRUE(reader.is_aligned());
  EXPECT_EQ(reader.aligned_raw_bytes(), data + 2);
  reader.SkipBytes(1);
  EXPECT_TRUE(reader.ok());
  EXPECT_EQ(reader.bits_remaining(), 0u);

  const struct {
    std::function<void(ProjectionDecoder::BitReader*)> action;
    const char* message;
  } kCases[] = {
      {[](ProjectionDecoder::BitReader* r) { r->GetBits(0); }, "Tried to read 0 bits"},
      {[](ProjectionDecoder::BitReader* r) { r->GetBits(33); },
       "Tried to read 33 bits, only <= 32 is allowed"},
      {[](ProjectionDecoder::BitReader* r) { r->GetBits(25); },
       "Tried to read 25 bits, but only <= 24 remain"},
      {[](ProjectionDecoder::BitReader* r) { r->SkipBytes(-1); }, "Tried to skip -1 bytes"},
      {[](ProjectionDecoder::BitReader* r) { r->SkipBytes(4); },
       "Tried to skip more bits than remain"},
      {[](ProjectionDecoder::BitReader* r) {
         // One bit read leaves two whole bytes, so the length test passes and the alignment test
         // is what fails.
         r->GetBits(1);
         r->SkipBytes(1);
       },
       "Reader must be aligned to skip bytes"},
  };
  for (const auto& c : kCases) {
    // Each case needs a fresh reader, because a failure is permanent: afterwards no bits remain
    // and even an 8-bit read returns 32 ones.
    ProjectionDecoder::BitReader r(data, sizeof(data));
    testing_util::LogCapture log(google::GLOG_ERROR);
    c.action(&r);
    EXPECT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.bits_remaining(), 0u);
    EXPECT_EQ(r.GetBits(8), 0xFFFFFFFFu);
    EXPECT_THAT(log.text(), HasSubstr(c.message));
  }
}

TEST(IndexedVertTest, Arithmetic) {
  IndexedVert a;
  a += 3;
  IndexedVert b;
  b.x = 1;
  b.v = -4;
  // Gives x = 3 + 1 = 4 and v = 3 - 4 = -1; the two subtractions then undo both steps.
  a += b;
  EXPECT_EQ(a.x, 4);
  EXPECT_EQ(a.v, -1);
  a -= b;
  a -= 3;
  EXPECT_EQ(a.x, 0);
  EXPECT_EQ(a.v, 0);
}

}  // namespace
}  // namespace tessaly
