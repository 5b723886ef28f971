/*
 * Exercises the undirected graph on small graphs with ViewState vertices and TwoViewInfo edges.
 * One test adds and replaces edges and reads them from either end; the other removes edges and
 * vertices. Vertex ids are compared through a sorted copy, and each test builds its own graph.
 */
#include "vision/sfm/undirected_graph.h"

#include <algorithm>
#include <vector>

#include "gtest/gtest.h"

namespace vision {
namespace sfm {
namespace {

using Graph = UndirectedGraph<uint32_t, ViewState, TwoViewInfo>;

std::vector<uint32_t> VertexIds(const Graph& graph) {
  std::vector<uint32_t> ids = {99};  // cleared first
  graph.GetVertexIds(&ids);
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(UndirectedGraph, EdgesAreStoredAtBothEnds) {
  Graph graph;
  // An edge from a vertex to itself is dropped and does not even create vertex 4.
  graph.AddEdge(4, 4, {1, 1});
  EXPECT_EQ(graph.NumVertices(), 0);
  graph.AddEdge(1, 2, {10, 3});
  graph.AddEdge(2, 1, {20, 4});  // replaces
  graph.AddEdge(2, 3, {5, 5});
  EXPECT_EQ(VertexIds(graph), (std::vector<uint32_t>{1, 2, 3}));
  ASSERT_NE(graph.GetEdgeValue(1, 2), nullptr);
  EXPECT_EQ(graph.GetEdgeValue(1, 2)->num_3d_points, 20);
  EXPECT_EQ(graph.GetEdgeValue(2, 1)->num_homography_matches, 4);
  // Vertices 1 and 3 exist but share no edge, and 7 is not a vertex; both cases give null.
  EXPECT_EQ(graph.GetEdgeValue(1, 3), nullptr);
  EXPECT_EQ(graph.GetEdgeValue(7, 1), nullptr);
  // A new vertex starts unestimated, with zero counts, skeletal.
  const ViewState* state = graph.GetVertexValue(3);
  ASSERT_NE(state, nullptr);
  EXPECT_FALSE(state->is_estimated);
  EXPECT_EQ(state->num_attempts, 0);
  EXPECT_TRUE(state->is_skeletal);
  graph.MutableVertexValue(3)->num_attempts = 2;
  EXPECT_EQ(graph.GetVertexValue(3)->num_attempts, 2);
  // The neighbours are 1 and 3; replacing edge 1-2 added no second entry.
  EXPECT_EQ(graph.GetNeighbors(2)->size(), 2u);
}

TEST(UndirectedGraph, Removal) {
  Graph graph;
  graph.AddEdge(1, 2, {});
  graph.AddEdge(1, 3, {});
  graph.AddEdge(2, 3, {});
  EXPECT_FALSE(graph.RemoveEdge(9, 1));
  EXPECT_FALSE(graph.RemoveEdge(1, 9));
  EXPECT_TRUE(graph.RemoveEdge(3, 2));
  EXPECT_EQ(graph.GetEdgeValue(2, 3), nullptr);
  EXPECT_FALSE(graph.RemoveEdge(2, 3));
  EXPECT_TRUE(graph.HasVertex(2));  // vertices stay without edges

  EXPECT_FALSE(graph.RemoveVertex(9));
  EXPECT_TRUE(graph.RemoveVertex(1));
  EXPECT_EQ(VertexIds(graph), (std::vector<uint32_t>{2, 3}));
  // Removing 1 also took edges 1-2 and 1-3 away from their far ends; 2-3 was removed earlier.
  for (uint32_t id : {2u, 3u}) EXPECT_TRUE(graph.GetNeighbors(id)->empty()) << id;
  EXPECT_FALSE(graph.RemoveVertex(1));
  EXPECT_DEATH(graph.GetVertexIds(nullptr), "ids != nullptr");
}

}  // namespace
}  // namespace sfm
}  // namespace vision
