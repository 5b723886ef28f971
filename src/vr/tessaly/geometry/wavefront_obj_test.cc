/*
 * Exercises the OBJ reader and writer separately and then together. Three of the reader tests
 * append face lines to one shared square, so that a case varies only in its faces and the indices
 * they name. They pin down vertex sharing, the accepted face spellings and the logged reason for
 * each rejection. The writer is held to exact text, and a round trip feeds its output back to the
 * reader.
 */
#include "vr/tessaly/geometry/wavefront_obj.h"

#include <cmath>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "base/testing/log_capture.h"
#include "vr/tessaly/geometry/mesh_util.h"
#include "vr/tessaly/geometry/test_meshes.h"

namespace tessaly {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Four positions and four texture coordinates, so valid OBJ indices run from 1 to 4. The comment,
// "vn", "g" and blank lines must be skipped without shifting that numbering. The text ends in a
// newline, so appended faces start on their own line.
const char kSquare[] =
    "# a square\n"
    "v 0 0 -1\nv 1 0 -1\nv 1 1 -1\nv 0 1 -1\n"
    "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n"
    "vn 0 0 1\n"
    "g square\n"
    "\n";

TEST(WavefrontObjTest, SharesVerticesOfTheSamePair) {
  const std::unique_ptr<Mesh> mesh =
      LoadWavefrontObjMesh(std::string(kSquare) + "f 1/1 2/2 3/3\nf 1/1 3/3 4/4\n");
  ASSERT_NE(mesh, nullptr);
  EXPECT_EQ(mesh->geometry_type(), Mesh::TRIANGLES);
  EXPECT_EQ(mesh->vertices_size(), 4);
  // The second face names 1/1 and 3/3 again and gets their existing numbers 0 and 2; only 4/4 adds
  // a vertex, number 3.
  EXPECT_THAT(mesh->indices(), ElementsAre(0, 1, 2, 0, 2, 3));
  EXPECT_EQ(mesh->vertices(2).position().x(), 1.0f);
  EXPECT_EQ(mesh->vertices(2).texture_coordinate().v(), 1.0f);
  // Protobuf reports true only when every required field is set.
  EXPECT_TRUE(mesh->IsInitialized());
}

TEST(WavefrontObjTest, FaceForms) {
  const struct {
    const char* faces;
    int vertices;
    int indices;
  } kCases[] = {
      {"f 1/1/1 2/2/1 3/3/1\n", 3, 3},          // normals ignored
      {"f 1/1 1/2 1/3\n", 3, 3},                // one position, three vertices
      {"f 1/1 2/2 3/3\r\nf 3/3 2/2 1/1\n", 3, 6},  // CRLF line ends
      {"f 4/4 2/2 3/3", 3, 3},                  // no final newline
  };
  // The two counts tell shared from new vertices: the CRLF case has two faces over the same three
  // pairs, hence 3 vertices but 6 indices.
  for (const auto& c : kCases) {
    const std::unique_ptr<Mesh> mesh = LoadWavefrontObjMesh(std::string(kSquare) + c.faces);
    ASSERT_NE(mesh, nullptr) << c.faces;
    EXPECT_EQ(mesh->vertices_size(), c.vertices) << c.faces;
    EXPECT_EQ(mesh->indices_size(), c.indices) << c.faces;
  }
}

TEST(WavefrontObjTest, ErrorsReturnNothingAndLogTheReason) {
  const struct {
    const char* faces;
    const char* message;
  } kCases[] = {
      {"f 1 2 3\n",
       "Obj face declaration format invalid: 1expected form \"v_index/vt_index[/normal_index]\""},
      {"f 1/1 2/2 3/3 4/4\n", "Found non-triangle face, only triangles are supported!"},
      {"f 1/1 2/2\n", "Obj face declaration didn't have enough indices (expected 3: a triangle)."},
      {"f 0/1 2/2 3/3\n", "Error loading OBJ: Out-of-bounds position index: -1"},
      {"f 5/1 2/2 3/3\n", "Error loading OBJ: Out-of-bounds position index: 4"},
      {"f 1/9 2/2 3/3\n", "Error loading OBJ: Out-of-bounds texcoord index: 8"},
      {"f x/1 2/2 3/3\n", "Failed to parse position index into integer: x"},
      {"f 1/ 2/2 3/3\n", "Failed to parse texcoord index into integer: "},
      {"f 99999999999/1 2/2 3/3\n", "Failed to parse position index into integer: 99999999999"},
      {"f -2147483648/1 2/2 3/3\n", "Out-of-bounds position index: -2147483649"},
      {"f 1/1 2/2 3/3\nf 1/1 2/2 3/3 4/4\n", "Found non-triangle face"},
  };
  // Indices in the messages are zero-based, one less than in the text: "5/1" reports 4 and "0/1"
  // reports -1. For -2147483648 the reported value is -2147483649, which does not fit in 32 bits,
  // so the subtraction needs a wider type. The last case has a good first face, yet still no mesh
  // may come back.
  for (const auto& c : kCases) {
    // A fresh capture for each case keeps an earlier case's message from satisfying this one.
    testing_util::LogCapture log(google::GLOG_ERROR);
    EXPECT_EQ(LoadWavefrontObjMesh(std::string(kSquare) + c.faces), nullptr) << c.faces;
    EXPECT_THAT(log.text(), HasSubstr(c.message)) << c.faces;
  }
}

TEST(WavefrontObjTest, UnreadableNumbersReadAsZero) {
  // Covers a word in place of y, a missing z and a "vt" line with no numbers; none of them makes
  // the load fail.
  const std::unique_ptr<Mesh> mesh = LoadWavefrontObjMesh("v 1 abc\nvt\nf 1/1 1/1 1/1\n");
  ASSERT_NE(mesh, nullptr);
  EXPECT_EQ(mesh->vertices(0).position().x(), 1.0f);
  EXPECT_EQ(mesh->vertices(0).position().y(), 0.0f);
  EXPECT_EQ(mesh->vertices(0).position().z(), 0.0f);
  EXPECT_EQ(mesh->vertices(0).texture_coordinate().u(), 0.0f);
}

TEST(WavefrontObjTest, WriteThenReadGivesTheSameMesh) {
  // A ribbon whose faces use the vertices in table order, so that the reader,
  // which numbers vertices by first use, rebuilds the same table.
  Mesh ribbon;
  // Twelve vertices zigzag between two edges, with i % 2 choosing the edge, while t runs from 0 to
  // 1.
  for (int i = 0; i < 12; ++i) {
    const float t = i / 11.0f;
    testing::AddVertex(&ribbon, std::sin(t * 3), i % 2, -std::cos(t * 3), t, i % 2);
  }
  for (int i = 0; i + 2 < 12; ++i) {
    // Odd triangles swap their first two indices to keep the winding the same along the strip. For
    // i = 1 this gives {2, 1, 3}, the one-based "f 3/3 2/2 4/4" expected below.
    if (i % 2 == 0) {
      testing::AddIndices(&ribbon, {i, i + 1, i + 2});
    } else {
      testing::AddIndices(&ribbon, {i + 1, i, i + 2});
    }
  }
  const std::string text = MeshToObjFormat(ribbon);
  EXPECT_THAT(text, HasSubstr("f 3/3 2/2 4/4\n"));
  const std::unique_ptr<Mesh> back = LoadWavefrontObjMesh(text);
  ASSERT_NE(back, nullptr);
  // Six decimals in the text.
  EXPECT_TRUE(MeshesEquivalent(ribbon, *back, 1e-6f));
  EXPECT_EQ(back->indices_size(), ribbon.indices_size());
}

TEST(WavefrontObjTest, WritesVerticesThenFaces) {
  Mesh mesh;
  testing::AddVertex(&mesh, 0.5f, -1, 2, 0.25f, 0.75f);
  testing::AddVertex(&mesh, 1, 1, 1, 1, 1);
  testing::AddVertex(&mesh, 2, 2, 2, 0, 1);
  testing::AddIndices(&mesh, {0, 1, 2});
  EXPECT_EQ(MeshToObjFormat(mesh),
            "v 0.500000 -1.000000 2.000000\nv 1.000000 1.000000 1.000000\n"
            "v 2.000000 2.000000 2.000000\n"
            "vt 0.250000 0.750000\nvt 1.000000 1.000000\nvt 0.000000 1.000000\n"
            "f 1/1 2/2 3/3\n");
  // The vertices and indices stay as they were, so the missing faces come from the geometry type
  // alone.
  mesh.set_geometry_type(Mesh::TRIANGLE_FAN);
  EXPECT_THAT(MeshToObjFormat(mesh), ::testing::Not(HasSubstr("f ")));
}

}  // namespace
}  // namespace tessaly
