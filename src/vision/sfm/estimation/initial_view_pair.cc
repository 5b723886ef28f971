#include "vision/sfm/estimation/initial_view_pair.h"

#include <algorithm>

#include "glog/logging.h"

namespace vision {
namespace sfm {

std::pair<uint32_t, uint32_t> InitialViewPairUsingFHRatio(const ViewSchedulerOptions& options,
                                                          const ViewGraph& graph) {
  // Single precision, so scores compare the same way wherever they are made.
  float best_score = -1.0f;
  uint32_t best_first = kInvalidViewId;
  uint32_t best_second = kInvalidViewId;
  int32_t best_3d_points = 0;
  int32_t best_homography_matches = 0;
  // A pair already tried is marked by zeroing its 3D points: it must never
  // qualify again, whatever the configured minimum, or a start that keeps
  // failing is proposed for ever. A pair without 3D points cannot start a
  // model anyway.
  const int32_t min_3d_points = std::max(options.min_initial_pair_num_3d_points, 1);
  for (const auto& vertex : graph.Vertices()) {
    const uint32_t v = vertex.first;
    if (vertex.second.value.is_estimated) continue;
    for (const auto& edge : vertex.second.edges) {
      const uint32_t w = edge.first;
      if (!(v < w)) continue;
      const ViewState* other = graph.GetVertexValue(w);
      CHECK(other != nullptr) << "Edge " << v << "-" << w << " leads to no vertex.";
      if (other->is_estimated) continue;
      const int32_t n = edge.second.num_3d_points;
      const int32_t h = edge.second.num_homography_matches;
      if (n < min_3d_points) continue;
      float score;
      if (n < options.fh_ratio_min_num_3d_points) {
        score = static_cast<float>(n);
      } else {
        score = static_cast<float>(n) /
                    static_cast<float>(std::max(h, options.min_num_homography_matches)) +
                static_cast<float>(options.fh_ratio_min_num_3d_points);
      }
      if (score > best_score) {
        best_score = score;
        best_first = v;
        best_second = w;
        best_3d_points = n;
        best_homography_matches = h;
      }
    }
  }
  if (best_first == kInvalidViewId) return {kInvalidViewId, kInvalidViewId};
  LOG(INFO) << "InitialViewPairUsingFHRatio: the best initial pair has " << best_3d_points
            << " 3D points and " << best_homography_matches << " homography matches.";
  return {best_first, best_second};
}

}  // namespace sfm
}  // namespace vision
