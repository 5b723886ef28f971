// A triangle of vertex indices with its edge keys precomputed, so that
// triangles sharing an edge can be found through one 64-bit lookup.
//
//   IndexTriangle t(0, 1, 2);
//   unsigned third;
//   if (t.ContainsOrientedEdge(1, 2, &third)) ...  // third == 0
#ifndef VR_TESSALY_GEOMETRY_INDEX_TRIANGLE_H_
#define VR_TESSALY_GEOMETRY_INDEX_TRIANGLE_H_

#include <cstdint>

namespace tessaly {

class IndexTriangle {
 public:
  IndexTriangle(unsigned a, unsigned b, unsigned c);

  // Opposite winding: (t2, t1, t0).
  IndexTriangle CreateReversed() const { return IndexTriangle(t2, t1, t0); }
  // Same winding, next vertex first: (t1, t2, t0).
  IndexTriangle CreateRolled() const { return IndexTriangle(t1, t2, t0); }

  // The same indices in the same order.
  bool EqualTo(const IndexTriangle& other) const;
  // The same triangle and winding from any starting vertex.
  bool EquivalentTo(const IndexTriangle& other) const;

  // True when the triangle has the directed edge a -> b; `third` receives
  // the remaining vertex.
  bool ContainsOrientedEdge(unsigned a, unsigned b, unsigned* third) const;

  // Finds the first edge of this triangle (t0-t1, t1-t2, t2-t0) whose reverse
  // is a directed edge of `other`. On success (opposite, first, second) list
  // this triangle in its winding starting opposite the shared edge, and
  // `other_opposite` is the vertex of `other` off that edge.
  bool SharesReversedEdge(const IndexTriangle& other, unsigned* opposite, unsigned* first,
                          unsigned* second, unsigned* other_opposite) const;

  // Key of the directed edge p -> q.
  static uint64_t DirectedEdgeKey(unsigned p, unsigned q) {
    return static_cast<uint64_t>(q) << 32 | p;
  }
  // Key shared by p -> q and q -> p.
  static uint64_t UndirectedEdgeKey(unsigned p, unsigned q) {
    return p > q ? DirectedEdgeKey(q, p) : DirectedEdgeKey(p, q);
  }

  unsigned t0, t1, t2;
  // For the edges t0-t1, t1-t2, t2-t0.
  uint64_t directed_edge[3];
  uint64_t undirected_edge[3];
};

}  // namespace tessaly

#endif  // VR_TESSALY_GEOMETRY_INDEX_TRIANGLE_H_
