/*
 * Checks the root finder against cubics with known factors, covering each choice of fixed variable
 * and the all-zero form, then puts computed roots back into a cubic without such neat ones.
 */
#include "vision/sfm/numeric/homogeneous_cubic.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "gtest/gtest.h"

namespace vision {
namespace sfm {
namespace {

struct Case {
  const char* name;
  double c[4];
  // The comparison indexes want up to this count, so a repeated root must be listed as often as it
  // occurs.
  int want_count;
  // Expected (x, y) roots; compared as a set.
  std::vector<std::pair<double, double>> want;
};

TEST(RealRootsForHomogeneousCubic, Cases) {
  const Case cases[] = {
      {"x^3 - x y^2", {1, 0, -1, 0}, 3, {{-1, 1}, {0, 1}, {1, 1}}},
      {"x^2 y + x y^2", {0, 1, 1, 0}, 3, {{1, 0}, {0, 1}, {1, -1}}},
      {"y^3", {0, 0, 0, 1}, 3, {{1, 0}, {1, 0}, {1, 0}}},
      {"x^3 - y^3", {1, 0, 0, -1}, 1, {{1, 1}}},
      {"2 x^3 - 12 x^2 y + 22 x y^2 - 12 y^3", {2, -12, 22, -12}, 3, {{1, 1}, {2, 1}, {3, 1}}},
      {"2 x^2 y - 3 x y^2 + y^3 (c0 = 0)", {0, 2, -3, 1}, 3, {{1, 0}, {1, 1}, {1, 2}}},
      {"all zero", {0, 0, 0, 0}, 3, {{1, 0}, {0, 1}, {0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The filler is no expected coordinate, so a root that is counted but not written fails the
    // comparison.
    long double x[3] = {-7, -7, -7};
    long double y[3] = {-7, -7, -7};
    ASSERT_EQ(RealRootsForHomogeneousCubic(c.c, x, y), c.want_count);
    std::vector<std::pair<double, double>> got;
    for (int i = 0; i < c.want_count; ++i) {
      got.emplace_back(static_cast<double>(x[i]), static_cast<double>(y[i]));
    }
    auto want = c.want;
    // Both lists are sorted because the order of the roots is not part of the contract.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    for (int i = 0; i < c.want_count; ++i) {
      EXPECT_NEAR(got[i].first, want[i].first, 1e-12);
      EXPECT_NEAR(got[i].second, want[i].second, 1e-12);
    }
  }
}

TEST(RealRootsForHomogeneousCubic, RootsSatisfyTheForm) {
  // With y = 1 the form is -1.1, 1.1, -0.1 and 5.9 at x = -1, 0, 1 and 6; three sign changes mean
  // three real roots.
  const double c[4] = {0.3, -1.7, 0.2, 1.1};
  long double x[3], y[3];
  const int n = RealRootsForHomogeneousCubic(c, x, y);
  ASSERT_EQ(n, 3);
  for (int i = 0; i < n; ++i) {
    const long double v = c[0] * x[i] * x[i] * x[i] + c[1] * x[i] * x[i] * y[i] +
                          c[2] * x[i] * y[i] * y[i] + c[3] * y[i] * y[i] * y[i];
    EXPECT_NEAR(static_cast<double>(v), 0.0, 1e-12);
  }
}

}  // namespace
}  // namespace sfm
}  // namespace vision
