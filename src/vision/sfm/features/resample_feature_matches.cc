#include "vision/sfm/features/resample_feature_matches.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "glog/logging.h"

namespace vision {
namespace sfm {
namespace {

using FeatureMatch = TwoViewMatchProto::FeatureMatchProto;

// NaN sizes rank below every size, so the order stays strict and weak.
float Size(const FeatureMatch& m) {
  const float size = m.feature1().sigma() + m.feature2().sigma();
  return std::isnan(size) ? -std::numeric_limits<float>::infinity() : size;
}

// Grid coordinate of one axis: the mean of both images' scaled positions,
// truncated and clamped into the grid. An image without a size or a
// position that is NaN lands in cell 0, as negative positions do.
int GridIndex(float p1, float size1, float p2, float size2, int grid_size) {
  if (size1 == 0 || size2 == 0) return 0;
  const float g = static_cast<float>(grid_size);
  const float u1 = p1 * g / static_cast<float>(size1);
  const float u2 = p2 * g / static_cast<float>(size2);
  const double mean = (static_cast<double>(u1) + static_cast<double>(u2)) * 0.5;
  if (!(mean > 0)) return 0;
  if (mean >= grid_size) return grid_size - 1;
  return static_cast<int>(mean);
}

}  // namespace

void ResampleFeatureMatches(int grid_size, int max_matches_per_cell,
                            const ViewMetadata& metadata1, const ViewMetadata& metadata2,
                            TwoViewMatchProto* twoview_match) {
  CHECK(twoview_match != nullptr);
  if (grid_size <= 0 || max_matches_per_cell <= 0 ||
      twoview_match->matches_size() <= max_matches_per_cell) {
    return;
  }
  std::vector<std::vector<FeatureMatch>> cells(static_cast<size_t>(grid_size) * grid_size);
  for (const FeatureMatch& m : twoview_match->matches()) {
    const int column = GridIndex(m.feature1().x(), metadata1.image_size_x, m.feature2().x(),
                                 metadata2.image_size_x, grid_size);
    const int row = GridIndex(m.feature1().y(), metadata1.image_size_y, m.feature2().y(),
                              metadata2.image_size_y, grid_size);
    cells[column + static_cast<size_t>(grid_size) * row].push_back(m);
  }
  twoview_match->clear_matches();
  for (std::vector<FeatureMatch>& cell : cells) {
    if (static_cast<int>(cell.size()) > max_matches_per_cell) {
      std::nth_element(cell.begin(), cell.begin() + (max_matches_per_cell - 1), cell.end(),
                       [](const FeatureMatch& a, const FeatureMatch& b) { return Size(a) > Size(b); });
      cell.resize(max_matches_per_cell);
    }
    for (FeatureMatch& m : cell) *twoview_match->add_matches() = std::move(m);
  }
}

}  // namespace sfm
}  // namespace vision
