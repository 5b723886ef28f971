#include "vision/sfm/numeric/dot_product.h"

#include <cstdint>
#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace vision {
namespace sfm {
namespace {

// The exact sum modulo 2^32, in any order.
int32_t ReferenceDot(int n, const int16_t* a, const int16_t* b) {
  uint32_t sum = 0;
  for (int i = 0; i < n; ++i) sum += static_cast<uint32_t>(int32_t{a[i]} * int32_t{b[i]});
  return static_cast<int32_t>(sum);
}

// The summation order the float products promise, written out in scalars.
float ReferenceDot(int n, const float* a, const float* b) {
  float lanes[4] = {0, 0, 0, 0};
  const int whole = n / 4 * 4;
  for (int i = 0; i < whole; ++i) {
    const float product = a[i] * b[i];
    lanes[i % 4] = lanes[i % 4] + product;
  }
  float sum = ((lanes[0] + lanes[1]) + lanes[2]) + lanes[3];
  for (int i = whole; i < n; ++i) {
    const float product = a[i] * b[i];
    sum = sum + product;
  }
  return sum;
}

std::vector<int16_t> RandomVector(int size, std::mt19937* rng, int16_t) {
  std::uniform_int_distribution<int> value(-32768, 32767);
  std::vector<int16_t> v(size);
  for (auto& x : v) x = static_cast<int16_t>(value(*rng));
  return v;
}

std::vector<float> RandomVector(int size, std::mt19937* rng, float) {
  std::uniform_real_distribution<float> value(-1000.0f, 1000.0f);
  std::vector<float> v(size);
  for (auto& x : v) x = value(*rng);
  return v;
}

template <typename T>
class DotProductTest : public testing::Test {};
using ElementTypes = testing::Types<int16_t, float>;
TYPED_TEST_SUITE(DotProductTest, ElementTypes);

// Integer results must be exact; float results must follow the fixed order
// bit for bit, for every length (whole blocks and remainders) and for
// pointers that are not 16-byte aligned.
TYPED_TEST(DotProductTest, MatchesTheReferenceForAllLengthsAndOffsets) {
  std::mt19937 rng(7);
  const auto a = RandomVector(200, &rng, TypeParam());
  const auto b = RandomVector(200, &rng, TypeParam());
  for (int offset = 0; offset < 3; ++offset) {
    for (int n = 0; n <= 131; ++n) {
      EXPECT_EQ(VectorDotProduct(n, a.data() + offset, b.data()),
                ReferenceDot(n, a.data() + offset, b.data()))
          << "n=" << n << " offset=" << offset;
    }
  }
}

TYPED_TEST(DotProductTest, MatrixProductMatchesEachRow) {
  std::mt19937 rng(8);
  for (int cols : {0, 3, 5, 8, 9, 21, 128}) {
    for (int rows : {1, 3, 4, 6, 9}) {
      const auto m = RandomVector(rows * cols + 1, &rng, TypeParam());
      const auto v = RandomVector(cols + 1, &rng, TypeParam());
      std::vector<decltype(ReferenceDot(0, m.data(), v.data()))> out(rows, 123);
      // Offset by one element so no row is 16-byte aligned.
      RowMajorMatrixVectorProduct(rows, cols, m.data() + 1, v.data() + 1, out.data());
      for (int r = 0; r < rows; ++r) {
        EXPECT_EQ(out[r], ReferenceDot(cols, m.data() + 1 + r * cols, v.data() + 1))
            << "rows=" << rows << " cols=" << cols << " r=" << r;
      }
    }
  }
}

TEST(Int16DotProduct, EdgeCases) {
  const std::vector<int16_t> min8(8, -32768);
  std::vector<int16_t> nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<int16_t> ones(9, 1);
  EXPECT_EQ(VectorDotProduct(0, nine.data(), ones.data()), 0);
  EXPECT_EQ(VectorDotProduct(9, nine.data(), ones.data()), 45);
  // Eight products of 2^30 sum to 2^33, which wraps to 0.
  EXPECT_EQ(VectorDotProduct(8, min8.data(), min8.data()), 0);
  // Three give 3·2^30, which wraps to -2^30.
  EXPECT_EQ(VectorDotProduct(3, min8.data(), min8.data()), -(1 << 30));
}

TEST(FloatDotProduct, SpecifiedOrderOfAdditions) {
  // Magnitudes far apart make every rounding visible.
  const float a[] = {1e8f, 3.0f, -1e8f, 5.0f, 7.0f};
  const float ones[] = {1, 1, 1, 1, 1};
  const float p[] = {1e8f, 3.0f, -1e8f, 5.0f, 7.0f};
  EXPECT_EQ(VectorDotProduct(5, a, ones), (((p[0] + p[1]) + p[2]) + p[3]) + p[4]);
  EXPECT_EQ(VectorDotProduct(3, a, ones), ((0.0f + p[0]) + p[1]) + p[2]);
  EXPECT_EQ(VectorDotProduct(0, a, ones), 0.0f);
}

TEST(FloatDotProduct, LaneSumsAreNotASequentialSum) {
  // Lane 0 gets 1e8 then -1e8; the small values in the other lanes survive.
  std::vector<float> a = {1e8f, 1.0f, 1.0f, 1.0f, -1e8f, 1.0f, 1.0f, 1.0f};
  std::vector<float> ones(8, 1.0f);
  float sequential = 0;
  for (float x : a) sequential += x;
  EXPECT_EQ(VectorDotProduct(8, a.data(), ones.data()), 6.0f);
  EXPECT_NE(sequential, 6.0f);
  float group[4];
  std::vector<float> matrix;
  for (int k = 0; k < 4; ++k) matrix.insert(matrix.end(), a.begin(), a.end());
  VectorDotProductGroup4(8, ones.data(), matrix.data(), group);
  for (float g : group) EXPECT_EQ(g, 6.0f);
}

}  // namespace
}  // namespace sfm
}  // namespace vision
