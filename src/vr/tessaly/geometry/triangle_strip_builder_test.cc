/*
 * Tests the strip builder together with the triangle type and the index expansion it depends on.
 * Edge keys, edge sharing and expansion are pinned down first on small cases. The builder is then
 * checked against exact strips and by round trips, in which the strip is expanded again and
 * compared with the input triangle by triangle.
 */
#include "vr/tessaly/geometry/triangle_strip_builder.h"

#include <random>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "vr/tessaly/geometry/index_triangle.h"
#include "vr/tessaly/geometry/index_triangle_util.h"
#include "vr/tessaly/geometry/test_meshes.h"

namespace tessaly {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using T = IndexTriangle;

std::vector<unsigned> Strip(const std::vector<T>& triangles) {
  return *GetStripIndices(triangles);
}

std::vector<std::vector<unsigned>> Expand(const std::vector<unsigned>& strip) {
  std::vector<T> triangles;
  AppendIndexTriangles(strip, &triangles);
  std::vector<std::vector<unsigned>> out;
  for (const T& t : triangles) out.push_back({t.t0, t.t1, t.t2});
  return out;
}

TEST(IndexTriangleTest, EdgesAndWinding) {
  const T t(4, 7, 9);
  // A directed key holds the edge's end vertex in the upper 32 bits and its start in the lower
  // ones. An undirected key puts the larger vertex on top, so 4 to 7 and 7 to 4 give the same key.
  EXPECT_EQ(t.directed_edge[0], (uint64_t{7} << 32) | 4);
  EXPECT_EQ(t.undirected_edge[2], (uint64_t{9} << 32) | 4);
  EXPECT_EQ(T(7, 4, 1).undirected_edge[0], t.undirected_edge[0]);
  EXPECT_TRUE(t.CreateRolled().EqualTo(T(7, 9, 4)));
  EXPECT_TRUE(t.CreateReversed().EqualTo(T(9, 7, 4)));
  EXPECT_TRUE(t.EquivalentTo(T(9, 4, 7)));
  EXPECT_FALSE(t.EquivalentTo(t.CreateReversed()));
  unsigned third = 0;
  // The edge from 9 to 4 closes the triangle (4,7,9), which leaves 7 as the third vertex. The
  // opposite direction is not found.
  EXPECT_TRUE(t.ContainsOrientedEdge(9, 4, &third));
  EXPECT_EQ(third, 7u);
  EXPECT_FALSE(t.ContainsOrientedEdge(4, 9, &third));
}

TEST(IndexTriangleTest, SharesReversedEdgeListsThisTriangleFromTheOppositeVertex) {
  const struct {
    T other;
    bool shares;
    unsigned opposite, first, second, other_opposite;
  } kCases[] = {
      {T(1, 0, 5), true, 2, 0, 1, 5},   // edge t0-t1
      {T(2, 1, 5), true, 0, 1, 2, 5},   // edge t1-t2
      {T(5, 0, 2), true, 1, 2, 0, 5},   // edge t2-t0
      {T(0, 1, 5), false, 0, 0, 0, 0},  // same direction: not shared
  };
  const T t(0, 1, 2);
  for (const auto& c : kCases) {
    unsigned opposite = 0, first = 0, second = 0, other_opposite = 0;
    ASSERT_EQ(t.SharesReversedEdge(c.other, &opposite, &first, &second, &other_opposite), c.shares);
    if (!c.shares) continue;
    EXPECT_EQ(opposite, c.opposite);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
    EXPECT_EQ(other_opposite, c.other_opposite);
  }
}

TEST(IndexTriangleUtilTest, TrianglesFromIndexLists) {
  Mesh mesh;
  // Seven indices make two triangles, and the leftover 6 is ignored.
  testing::AddIndices(&mesh, {0, 1, 2, 3, 4, 5, 6});
  std::vector<T> triangles;
  AppendAllTriangles(mesh, &triangles);
  EXPECT_EQ(triangles.size(), 2u);
  mesh.clear_indices();
  testing::AddIndices(&mesh, {0, 1});
  triangles.clear();
  AppendAllTriangles(mesh, &triangles);
  EXPECT_TRUE(triangles.empty());
  mesh.set_geometry_type(Mesh::TRIANGLE_FAN);
  testing::AddIndices(&mesh, {2, 3, 4});
  AppendAllTriangles(mesh, &triangles);
  EXPECT_TRUE(triangles.empty());

  // The repeated 2 makes the second and third triangles degenerate, and expansion drops them.
  EXPECT_THAT(Expand({0, 1, 2, 2, 3}), ElementsAre(ElementsAre(0, 1, 2)));
  // The triangle at an odd position has its first two corners swapped, (2,1,3) instead of (1,2,3),
  // to keep the winding.
  EXPECT_THAT(Expand({0, 1, 2, 3}), ElementsAre(ElementsAre(0, 1, 2), ElementsAre(2, 1, 3)));
}

TEST(TriangleStripBuilderTest, Examples) {
  EXPECT_THAT(Strip({T(0, 1, 2), T(2, 1, 3)}), ElementsAre(0, 1, 2, 3));
  EXPECT_THAT(Strip({T(0, 1, 2)}), ElementsAre(0, 1, 2));
  // No edge is shared, so the strips are joined by 2, 3 and one more 3. That extra index brings
  // the size to 6, and the second strip starts at an even position with its winding intact.
  EXPECT_THAT(Strip({T(0, 1, 2), T(3, 4, 5)}), ElementsAre(0, 1, 2, 2, 3, 3, 3, 4, 5));
  EXPECT_TRUE(Strip({}).empty());
}

// Expanding the strip gives back every input triangle, in order, each with
// its winding (rolled at most).
void ExpectStripReproduces(const std::vector<T>& triangles) {
  std::vector<T> back;
  AppendIndexTriangles(Strip(triangles), &back);
  // Stops here on a mismatch, since the loop below indexes both lists by the same i.
  ASSERT_EQ(back.size(), triangles.size());
  for (size_t i = 0; i < triangles.size(); ++i) {
    EXPECT_TRUE(back[i].EquivalentTo(triangles[i]))
        << i << ": (" << back[i].t0 << "," << back[i].t1 << "," << back[i].t2 << ") vs ("
        << triangles[i].t0 << "," << triangles[i].t1 << "," << triangles[i].t2 << ")";
  }
}

TEST(TriangleStripBuilderTest, GridRoundTrips) {
  // Five rows of eight cells give 80 triangles.
  const Mesh grid = testing::MakeGridMesh(9, 6);
  std::vector<T> triangles;
  AppendAllTriangles(grid, &triangles);
  ExpectStripReproduces(triangles);
}

TEST(TriangleStripBuilderTest, RandomTriangleListsRoundTrip) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<unsigned> vertex(0, 12);
  for (int round = 0; round < 200; ++round) {
    std::vector<T> triangles;
    const int count = 1 + round % 17;
    while (static_cast<int>(triangles.size()) < count) {
      const unsigned a = vertex(rng), b = vertex(rng), c = vertex(rng);
      // Triangles with a repeated vertex are drawn again: expansion drops them, so the sizes could
      // not match.
      if (a == b || b == c || a == c) continue;
      triangles.emplace_back(a, b, c);
    }
    ExpectStripReproduces(triangles);
  }
}

}  // namespace
}  // namespace tessaly
