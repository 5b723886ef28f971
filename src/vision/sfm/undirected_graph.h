// An undirected graph with a value per vertex and per edge, stored as a hash
// map from vertex id to the vertex's value and its own map from neighbour id
// to edge value; every edge is stored at both ends. As the view graph
// (UndirectedGraph<uint32_t, ViewState, TwoViewInfo>) it tells which views
// were matched and how well.
//
//   UndirectedGraph<uint32_t, ViewState, TwoViewInfo> graph;
//   graph.AddEdge(0, 1, TwoViewInfo{120, 30});
//   const TwoViewInfo* info = graph.GetEdgeValue(1, 0);
//
// Vertices and edges stay where they are while others are added, so pointers
// to values stay valid until that vertex or edge is removed. No locks.
#ifndef VISION_SFM_UNDIRECTED_GRAPH_H_
#define VISION_SFM_UNDIRECTED_GRAPH_H_

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "glog/logging.h"
#include "vision/sfm/two_view_info.h"
#include "vision/sfm/view_state.h"

namespace vision {
namespace sfm {

template <typename VertexId, typename VertexValue, typename EdgeValue>
class UndirectedGraph {
 public:
  using EdgeMap = std::unordered_map<VertexId, EdgeValue>;
  struct Vertex {
    VertexValue value;
    EdgeMap edges;  // neighbour id -> edge value
  };
  using VertexMap = std::unordered_map<VertexId, Vertex>;

  // All vertices, in the map's own order.
  const VertexMap& Vertices() const { return vertices_; }
  int NumVertices() const { return static_cast<int>(vertices_.size()); }
  bool HasVertex(VertexId id) const { return vertices_.count(id) > 0; }

  // Adds a vertex with the default value; an existing one is kept as it is.
  void AddVertex(VertexId id) { vertices_.try_emplace(id); }
  // Null when absent.
  const VertexValue* GetVertexValue(VertexId id) const {
    const auto it = vertices_.find(id);
    return it == vertices_.end() ? nullptr : &it->second.value;
  }
  VertexValue* MutableVertexValue(VertexId id) {
    const auto it = vertices_.find(id);
    return it == vertices_.end() ? nullptr : &it->second.value;
  }
  // The vertex's edges, or null when it is absent.
  const EdgeMap* GetNeighbors(VertexId id) const {
    const auto it = vertices_.find(id);
    return it == vertices_.end() ? nullptr : &it->second.edges;
  }

  // Clears `ids` and appends every vertex id in the map's order.
  void GetVertexIds(std::vector<VertexId>* ids) const {
    CHECK(ids != nullptr);
    ids->clear();
    ids->reserve(vertices_.size());
    for (const auto& entry : vertices_) ids->push_back(entry.first);
  }

  // Removes the vertex and every edge that leads to it; false when absent.
  bool RemoveVertex(VertexId id) {
    const auto it = vertices_.find(id);
    if (it == vertices_.end()) return false;
    for (const auto& edge : it->second.edges) {
      const auto neighbour = vertices_.find(edge.first);
      if (neighbour != vertices_.end()) neighbour->second.edges.erase(id);
    }
    vertices_.erase(it);
    return true;
  }

  // The value stored at `id1` for its neighbour `id2`; null when the vertex
  // or the edge is absent.
  const EdgeValue* GetEdgeValue(VertexId id1, VertexId id2) const {
    const auto it = vertices_.find(id1);
    if (it == vertices_.end()) return nullptr;
    const auto edge = it->second.edges.find(id2);
    return edge == it->second.edges.end() ? nullptr : &edge->second;
  }

  // Stores `value` at both ends, creating vertices as needed and replacing
  // an earlier value. A loop (id1 == id2) is ignored.
  void AddEdge(VertexId id1, VertexId id2, const EdgeValue& value) {
    if (id1 == id2) return;
    vertices_[id1].edges[id2] = value;
    vertices_[id2].edges[id1] = value;
  }

  // Removes the edge at both ends; false when `id1` is absent or has no edge
  // to `id2`. A one-sided edge is a programming error (fatal): AddEdge
  // always writes both ends.
  bool RemoveEdge(VertexId id1, VertexId id2) {
    const auto it = vertices_.find(id1);
    if (it == vertices_.end() || it->second.edges.erase(id2) == 0) return false;
    const auto other = vertices_.find(id2);
    CHECK(other != vertices_.end() && other->second.edges.erase(id1) == 1)
        << "Edge " << id1 << "-" << id2 << " is stored at one end only.";
    return true;
  }

 private:
  VertexMap vertices_;
};

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_UNDIRECTED_GRAPH_H_
