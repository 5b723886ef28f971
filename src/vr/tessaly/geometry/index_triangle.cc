/*
 * Builds the edge keys of a triangle once and answers adjacency questions by comparing them. Edge
 * i starts at vertex i, so the vertex off edge 0 is t2, off edge 1 is t0 and off edge 2 is t1; the
 * edge queries rely on that order.
 */
#include "vr/tessaly/geometry/index_triangle.h"

namespace tessaly {

IndexTriangle::IndexTriangle(unsigned a, unsigned b, unsigned c)
    : t0(a), t1(b), t2(c),
      directed_edge{DirectedEdgeKey(a, b), DirectedEdgeKey(b, c), DirectedEdgeKey(c, a)},
      undirected_edge{UndirectedEdgeKey(a, b), UndirectedEdgeKey(b, c), UndirectedEdgeKey(c, a)} {}

bool IndexTriangle::EqualTo(const IndexTriangle& other) const {
  return t0 == other.t0 && t1 == other.t1 && t2 == other.t2;
}

// Two rolls are enough, as a third restores the start. For example, (2, 0, 1) matches (0, 1, 2)
// after one roll.
bool IndexTriangle::EquivalentTo(const IndexTriangle& other) const {
  const IndexTriangle once = other.CreateRolled();
  return EqualTo(other) || EqualTo(once) || EqualTo(once.CreateRolled());
}

bool IndexTriangle::ContainsOrientedEdge(unsigned a, unsigned b, unsigned* third) const {
  const uint64_t key = DirectedEdgeKey(a, b);
  if (key == directed_edge[0]) {
    *third = t2;
  } else if (key == directed_edge[1]) {
    *third = t0;
  } else if (key == directed_edge[2]) {
    *third = t1;
  } else {
    // `third` is left unwritten here.
    return false;
  }
  return true;
}

bool IndexTriangle::SharesReversedEdge(const IndexTriangle& other, unsigned* opposite,
                                       unsigned* first, unsigned* second,
                                       unsigned* other_opposite) const {
  // Each edge is looked up backwards. For (0, 1, 2) against (2, 1, 3), 2 -> 1 matches, giving
  // opposite 0, first 1, second 2 and other_opposite 3.
  if (other.ContainsOrientedEdge(t1, t0, other_opposite)) {
    *opposite = t2;
    *first = t0;
    *second = t1;
  } else if (other.ContainsOrientedEdge(t2, t1, other_opposite)) {
    *opposite = t0;
    *first = t1;
    *second = t2;
  } else if (other.ContainsOrientedEdge(t0, t2, other_opposite)) {
    *opposite = t1;
    *first = t2;
    *second = t0;
  } else {
    return false;
  }
  return true;
}

}  // namespace tessaly
