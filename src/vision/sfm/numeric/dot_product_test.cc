#include "vision/sfm/numeric/dot_product.h"

#include <cstdint>
#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace vision {
namespace sfm {
namespace {

// The exact sum modulo 2^32, in any order.
int32_t WrappingDot(int n, const int16_t* a, const int16_t* b) {
  uint32_t sum = 0;
  for (int i = 0; i < n; ++i) sum += static_cast<uint32_t>(int32_t{a[i]} * int32_t{b[i]});
  return static_cast<int32_t>(sum);
}

// The summation order the float products promise, written out in scalars.
float OrderedDot(int n, const float* a, const float* b) {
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

TEST(Int16DotProduct, MatchesWrappingSumForAllLengthsAndAlignments) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> value(-32768, 32767);
  std::vector<int16_t> a(80), b(80);
  for (auto& x : a) x = value(rng);
  for (auto& x : b) x = value(rng);
  for (int offset = 0; offset < 3; ++offset) {
    for (int n = 0; n <= 70; ++n) {
      EXPECT_EQ(VectorDotProduct(n, a.data() + offset, b.data()),
                WrappingDot(n, a.data() + offset, b.data()))
          << "n=" << n << " offset=" << offset;
    }
  }
}

TEST(Int16DotProduct, Group4AndMatrixProductMatchEachRow) {
  std::mt19937 rng(8);
  std::uniform_int_distribution<int> value(-32768, 32767);
  for (int cols : {0, 5, 8, 16, 21, 128}) {
    for (int rows : {1, 3, 4, 6, 9}) {
      std::vector<int16_t> m(rows * cols + 1), v(cols + 1);
      for (auto& x : m) x = value(rng);
      for (auto& x : v) x = value(rng);
      std::vector<int32_t> out(rows, 12345);
      // Offset by one element so no row is 16-byte aligned.
      RowMajorMatrixVectorProduct(rows, cols, m.data() + 1, v.data() + 1, out.data());
      for (int r = 0; r < rows; ++r) {
        EXPECT_EQ(out[r], WrappingDot(cols, m.data() + 1 + r * cols, v.data() + 1))
            << "rows=" << rows << " cols=" << cols << " r=" << r;
      }
    }
  }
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
}

TEST(FloatDotProduct, BitExactAgainstTheOrderForRandomData) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> value(-1000.0f, 1000.0f);
  std::vector<float> a(200), b(200);
  for (auto& x : a) x = value(rng);
  for (auto& x : b) x = value(rng);
  for (int offset = 0; offset < 3; ++offset) {
    for (int n = 0; n <= 131; ++n) {
      EXPECT_EQ(VectorDotProduct(n, a.data() + offset, b.data()),
                OrderedDot(n, a.data() + offset, b.data()))
          << "n=" << n;
    }
  }
}

TEST(FloatDotProduct, Group4AndMatrixProductMatchEachRowBitExactly) {
  std::mt19937 rng(10);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (int cols : {0, 3, 4, 9, 128}) {
    for (int rows : {1, 4, 6, 11}) {
      std::vector<float> m(rows * cols + 1), v(cols + 1);
      for (auto& x : m) x = value(rng);
      for (auto& x : v) x = value(rng);
      std::vector<float> out(rows, -1.0f);
      RowMajorMatrixVectorProduct(rows, cols, m.data() + 1, v.data() + 1, out.data());
      for (int r = 0; r < rows; ++r) {
        EXPECT_EQ(out[r], OrderedDot(cols, m.data() + 1 + r * cols, v.data() + 1))
            << "rows=" << rows << " cols=" << cols << " r=" << r;
      }
    }
  }
}

}  // namespace
}  // namespace sfm
}  // namespace vision
