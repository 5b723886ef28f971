/*
 * Builds one triangle strip in a single pass, holding back the first triangle of each strip until
 * the next one shows which corner it should start from. Add feeds triangles in order, and Finish
 * must follow the last one or a held triangle would be lost.
 */
#include "vr/tessaly/geometry/triangle_strip_builder.h"

namespace tessaly {
namespace {

constexpr unsigned kNoVertex = 0xFFFFFFFFu;

class StripBuilder {
 public:
  explicit StripBuilder(std::vector<unsigned>* out) : out_(out) {}

  void Add(const IndexTriangle& t) {
    if (!Continue(t)) {
      pending_ = t;
      open_ = 1;
    }
  }

  void Finish() {
    // No real triangle shares an edge with this sentinel, so Continue writes the pending triangle
    // out alone.
    if (open_ == 1) Continue(IndexTriangle(kNoVertex, kNoVertex, kNoVertex));
  }

 private:
  bool Continue(const IndexTriangle& t) {
    if (open_ == 0) return false;
    if (open_ == 1) {
      unsigned opposite, first, second, other_opposite;
      // For (0,1,2) followed by (0,2,3), the shared edge gives 1, 2, 0, 3.
      if (pending_.SharesReversedEdge(t, &opposite, &first, &second, &other_opposite)) {
        JoinTo(opposite);
        out_->insert(out_->end(), {opposite, first, second, other_opposite});
        open_ = 2;
        return true;
      }
      JoinTo(pending_.t0);
      out_->insert(out_->end(), {pending_.t0, pending_.t1, pending_.t2});
      open_ = 0;
      return false;
    }
    const size_t n = out_->size();
    const unsigned b = (*out_)[n - 2], c = (*out_)[n - 1];
    unsigned third;
    // Winding alternates along a strip: at an even size the next triangle runs b, c, third, at an
    // odd size c, b, third.
    const bool fits =
        n % 2 == 0 ? t.ContainsOrientedEdge(b, c, &third) : t.ContainsOrientedEdge(c, b, &third);
    if (!fits) {
      open_ = 0;
      return false;
    }
    out_->push_back(third);
    ++open_;
    return true;
  }

  // Degenerate triangles from the end of the output to `x`, leaving the next
  // strip at an even position so that it keeps its winding.
  void JoinTo(unsigned x) {
    if (out_->empty()) return;
    const unsigned last = out_->back();
    out_->push_back(last);
    out_->push_back(x);
    if (out_->size() % 2 == 1) out_->push_back(x);
  }

  std::vector<unsigned>* out_;
  IndexTriangle pending_{kNoVertex, kNoVertex, kNoVertex};
  // Triangles in the open strip: 0 none, 1 `pending_` waits unwritten.
  size_t open_ = 0;
};

}  // namespace

std::unique_ptr<std::vector<unsigned>> GetStripIndices(
    const std::vector<IndexTriangle>& triangles) {
  auto strip = std::make_unique<std::vector<unsigned>>();
  strip->reserve(triangles.size() + 8);
  StripBuilder builder(strip.get());
  for (const IndexTriangle& t : triangles) builder.Add(t);
  builder.Finish();
  return strip;
}

}  // namespace tessaly
