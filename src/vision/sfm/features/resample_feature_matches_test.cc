/*
 * Runs the resampler over a table of small match lists and compares the sigmas that remain. Make
 * turns each row's points into a message, the resampler changes it in place, and Sigmas reads it
 * back; since the output is grouped by cell, the order of the sigmas also shows which cell each
 * match fell into.
 */
#include "vision/sfm/features/resample_feature_matches.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vision {
namespace sfm {
namespace {

// One match: a position in each image and a sigma that both features get, so ranking by the sum of
// sigmas follows this value.
struct M {
  float x1, y1, x2, y2, sigma;
};

TwoViewMatchProto Make(const std::vector<M>& ms) {
  TwoViewMatchProto p;
  // The view names and the point count are set so that the loop can check that resampling leaves
  // fields other than the matches alone.
  p.set_view1("a");
  p.set_view2("b");
  p.set_num_3d_points(7);
  for (const M& m : ms) {
    auto* fm = p.add_matches();
    fm->mutable_feature1()->set_x(m.x1);
    fm->mutable_feature1()->set_y(m.y1);
    fm->mutable_feature1()->set_sigma(m.sigma);
    fm->mutable_feature2()->set_x(m.x2);
    fm->mutable_feature2()->set_y(m.y2);
    fm->mutable_feature2()->set_sigma(m.sigma);
  }
  return p;
}

// Sigmas of the result in order (sorted within equal cells by the caller).
std::vector<float> Sigmas(const TwoViewMatchProto& p) {
  std::vector<float> out;
  for (const auto& m : p.matches()) out.push_back(m.feature1().sigma());
  return out;
}

ViewMetadata Size(int w, int h) {
  ViewMetadata m;
  m.image_size_x = w;
  m.image_size_y = h;
  return m;
}

TEST(ResampleFeatureMatchesTest, Cases) {
  const ViewMetadata m100 = Size(100, 100);
  // In the reordering case, with grid 2 on 100 x 100 images, (90, 10) scales to (1.8, 0.2): column
  // 1, row 0, index 1 + 2 * 0 = 1, so sigma 2 comes second.
  struct Case {
    const char* name;
    int grid, per_cell;
    ViewMetadata meta1, meta2;
    std::vector<M> matches;
    std::vector<float> want_sigmas;  // sorted descending within each cell
  } cases[] = {
      {"at most the cell limit stays, order included", 2, 3, m100, m100,
       {{1, 1, 1, 1, 1}, {2, 2, 2, 2, 3}, {3, 3, 3, 3, 2}}, {1, 3, 2}},
      {"one cell keeps the largest", 1, 2, m100, m100,
       {{1, 1, 1, 1, 1}, {90, 90, 90, 90, 4}, {50, 50, 50, 50, 3}, {2, 2, 2, 2, 2}}, {4, 3}},
      {"one per cell, reordered by cell", 2, 1, m100, m100,
       {{90, 90, 90, 90, 4}, {10, 90, 10, 90, 3}, {90, 10, 90, 10, 2}, {10, 10, 10, 10, 1}},
       {1, 2, 3, 4}},
      // Mean of both images: (0.2 + 1.82) / 2 → column 1 of 2.
      {"the cell is the mean of both positions", 2, 1, m100, m100,
       {{10, 10, 91, 10, 1}, {10, 10, 10, 10, 2}}, {2, 1}},
      {"the far edge goes to the last cell", 2, 1, m100, m100,
       {{100, 100, 100, 100, 1}, {0, 0, 0, 0, 2}}, {2, 1}},
      {"no image size puts everything in cell 0", 2, 1, ViewMetadata(), ViewMetadata(),
       {{10, 10, 10, 10, 1}, {90, 90, 90, 90, 5}, {50, 50, 50, 50, 3}}, {5}},
      {"zero image size puts everything in cell 0", 2, 2, Size(0, 0), Size(0, 0),
       {{10, 10, 10, 10, 1}, {90, 90, 90, 90, 5}, {50, 50, 50, 50, 3}}, {5, 3}},
      {"grid of zero changes nothing", 0, 1, m100, m100,
       {{1, 1, 1, 1, 1}, {2, 2, 2, 2, 2}}, {1, 2}},
      {"NaN sizes rank last", 1, 1, m100, m100,
       {{1, 1, 1, 1, NAN}, {2, 2, 2, 2, 2}, {3, 3, 3, 3, NAN}}, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoViewMatchProto p = Make(c.matches);
    ResampleFeatureMatches(c.grid, c.per_cell, c.meta1, c.meta2, &p);
    std::vector<float> got = Sigmas(p);
    // Kept matches of one cell come in no fixed order.
    if (c.grid == 1 || std::string(c.name).find("cell 0") != std::string::npos) {
      // Sorting is limited to the one-cell cases, since elsewhere it would hide a wrong cell
      // order. The NaN row keeps only sigma 2, so no NaN reaches the comparison, which could not
      // order it.
      std::sort(got.begin(), got.end(), std::greater<float>());
    }
    EXPECT_EQ(got, c.want_sigmas);
    EXPECT_EQ(p.view1(), "a");
    EXPECT_EQ(p.num_3d_points(), 7);
  }
}

}  // namespace
}  // namespace sfm
}  // namespace vision
