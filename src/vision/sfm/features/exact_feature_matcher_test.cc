/*
 * Checks the exact matcher against precomputed OpenCV results and small cases worked by hand, then
 * the integer and scan kernels against plain loops. MakeFixtureSets rebuilds the descriptors from
 * a seeded generator, so its draws must keep their order for the expected tables to apply.
 * RunMatcher runs one matcher and gathers both directions in a Result. Index -1 with distance
 * kRejected means no match; accepted distances are 2·(L² − product), L being the norm passed in.
 */
#include "vision/sfm/features/exact_feature_matcher.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "vision/sfm/features/match_kernels.h"

namespace vision {
namespace sfm {
namespace {

#include "vision/sfm/features/testdata/matcher_fixtures.inc"

using ShortMatrix = Eigen::Matrix<short, Eigen::Dynamic, Eigen::Dynamic>;
using FloatMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic>;
constexpr float kRejected = std::numeric_limits<float>::max();

// The generator of make_matcher_fixtures.py.
class Lcg {
 public:
  explicit Lcg(uint64_t seed) : state_(seed) {}
  // Unsigned arithmetic wraps modulo 2^64, which is the generator's modulus. The shift drops the
  // low bits, the least random ones of such a generator, and leaves a value below 2^31.
  uint64_t Next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return state_ >> 33;
  }

 private:
  uint64_t state_;
};

// Each descriptor is a permutation of the same positive values, so the columns of both sets share
// one norm, as the single norm argument needs. About 7 in 10 set-2 columns are set-1 columns with
// some elements swapped, which yields close matches; the others are fresh shuffles.
void MakeFixtureSets(ShortMatrix* d1, ShortMatrix* d2) {
  Lcg rng(kFixtureSeed);
  std::vector<short> base(kFixtureDims);
  for (int k = 0; k < kFixtureDims; ++k) base[k] = static_cast<short>(1 + (k * 37) % 97);
  auto shuffled = [&] {
    std::vector<short> v = base;
    // Fisher-Yates from the top: position k swaps with one of 0..k and costs one draw. A different
    // number of draws would change the descriptors that follow.
    for (int k = kFixtureDims - 1; k > 0; --k) std::swap(v[k], v[rng.Next() % (k + 1)]);
    return v;
  };
  d1->resize(kFixtureDims, kFixtureM);
  d2->resize(kFixtureDims, kFixtureN);
  for (int i = 0; i < kFixtureM; ++i) {
    const std::vector<short> v = shuffled();
    for (int k = 0; k < kFixtureDims; ++k) (*d1)(k, i) = v[k];
  }
  for (int j = 0; j < kFixtureN; ++j) {
    std::vector<short> v(kFixtureDims);
    if (rng.Next() % 10 < 7) {
      const int src = static_cast<int>(rng.Next() % kFixtureM);
      for (int k = 0; k < kFixtureDims; ++k) v[k] = (*d1)(k, src);
      const int swaps = static_cast<int>(1 + rng.Next() % 40);
      for (int s = 0; s < swaps; ++s) {
        // Two statements fix which draw becomes a; as arguments of one call their order would be
        // unspecified.
        const uint64_t a = rng.Next() % kFixtureDims;
        const uint64_t b = rng.Next() % kFixtureDims;
        std::swap(v[a], v[b]);
      }
    } else {
      v = shuffled();
    }
    for (int k = 0; k < kFixtureDims; ++k) (*d2)(k, j) = v[k];
  }
}

// Column 0 speaks for the whole set only because the fixture columns are permutations of one
// another.
double SquaredNorm(const ShortMatrix& d) {
  double s = 0;
  for (int k = 0; k < d.rows(); ++k) s += static_cast<double>(d(k, 0)) * d(k, 0);
  return s;
}

// A negative table entry marks a rejected match and becomes the distance reported for one; 0 stays
// a valid distance.
std::vector<float> ExpectedDistances(const int* d, int count) {
  std::vector<float> out(count);
  for (int i = 0; i < count; ++i) out[i] = d[i] < 0 ? kRejected : static_cast<float>(d[i]);
  return out;
}

struct Result {
  std::vector<int> forward, backward;
  std::vector<float> forward_distances, backward_distances;
};

// The matrix type is deduced, so one helper serves short and float descriptors. Null f1 and f2
// mean unscaled descriptors; otherwise each holds one factor per column.
template <typename Matrix>
Result RunMatcher(const Matrix& d1, const Matrix& d2, double norm, double ratio, int threads,
                  const float* f1 = nullptr, const float* f2 = nullptr,
                  std::function<bool(int, int)> filter = nullptr) {
  Result r;
  ExactFeatureMatcher<Matrix> matcher(d1, d2, f1, f2, norm, ratio, std::move(filter));
  matcher.Match(threads, &r.forward, &r.backward, &r.forward_distances, &r.backward_distances);
  return r;
}

// OpenCV's BFMatcher.knnMatch(k=2) plus the ratio test is the oracle, in
// both directions, for both descriptor types and several thread counts.
TEST(ExactFeatureMatcherTest, EqualsOpenCvKnnWithRatioTest) {
  ShortMatrix d1, d2;
  MakeFixtureSets(&d1, &d2);
  const double norm = std::sqrt(SquaredNorm(d1));
  const std::vector<int> want_forward(kOpenCvForward, kOpenCvForward + kFixtureM);
  const std::vector<int> want_backward(kOpenCvBackward, kOpenCvBackward + kFixtureN);
  const std::vector<float> want_fd = ExpectedDistances(kOpenCvForwardDistance, kFixtureM);
  const std::vector<float> want_bd = ExpectedDistances(kOpenCvBackwardDistance, kFixtureN);
  const FloatMatrix f1 = d1.cast<float>(), f2 = d2.cast<float>();
  for (int threads : {1, 3, 8, 33}) {
    SCOPED_TRACE(threads);
    for (const Result& r : {RunMatcher(d1, d2, norm, kFixtureRatio, threads),
                            RunMatcher(f1, f2, norm, kFixtureRatio, threads)}) {
      // Exact comparison, for the float distances too: neither the thread count nor the element
      // type may alter a result.
      EXPECT_EQ(r.forward, want_forward);
      EXPECT_EQ(r.backward, want_backward);
      EXPECT_EQ(r.forward_distances, want_fd);
      EXPECT_EQ(r.backward_distances, want_bd);
    }
  }
}

// Unit scaling factors and a per-set scale that maps the descriptors onto
// the norm give the same matches as unscaled descriptors of that norm.
TEST(ExactFeatureMatcherTest, ScalingFactorsNormaliseDescriptors) {
  ShortMatrix d1, d2;
  MakeFixtureSets(&d1, &d2);
  const double length = std::sqrt(SquaredNorm(d1));
  // Scaled to length 128: distance = 2·(128² − s1·s2·x·y).
  std::vector<float> s1(kFixtureM, static_cast<float>(128.0 / length));
  std::vector<float> s2(kFixtureN, static_cast<float>(128.0 / length));
  const Result r = RunMatcher(d1, d2, 128.0, kFixtureRatio, 4, s1.data(), s2.data());
  EXPECT_EQ(r.forward, std::vector<int>(kOpenCvForward, kOpenCvForward + kFixtureM));
  EXPECT_EQ(r.backward, std::vector<int>(kOpenCvBackward, kOpenCvBackward + kFixtureN));
  // Scaling lengths by 128 / length multiplies squared distances by its square. A length of 256,
  // say, would turn a table distance of 400 into 100.
  const double scale2 = (128.0 * 128.0) / (length * length);
  for (int i = 0; i < kFixtureM; ++i) {
    if (kOpenCvForwardDistance[i] < 0) continue;
    // The factors are rounded floats, so the tolerance is 0.1% plus 0.05; the constant part leaves
    // room at distance 0. An expected 100 allows 0.15.
    EXPECT_NEAR(r.forward_distances[i], kOpenCvForwardDistance[i] * scale2,
                1e-3 * kOpenCvForwardDistance[i] * scale2 + 0.05);
  }
}

// Each inner vector is one descriptor, becomes one column and must hold at least rows values.
ShortMatrix Columns(int rows, const std::vector<std::vector<short>>& cols) {
  ShortMatrix m(rows, static_cast<int>(cols.size()));
  for (size_t c = 0; c < cols.size(); ++c)
    for (int k = 0; k < rows; ++k) m(k, c) = cols[c][k];
  return m;
}

TEST(ExactFeatureMatcherTest, SmallCases) {
  // Norm 10 descriptors of two elements: (10,0), (0,10), (6,8), (8,6).
  struct Case {
    const char* name;
    std::vector<std::vector<short>> set1, set2;
    double ratio;
    std::function<bool(int, int)> filter;
    std::vector<int> forward, backward;
    std::vector<float> forward_distances;
  };
  // With L² = 100, (6,8)·(8,6) = 96 gives 2·(100 − 96) = 8, (10,0)·(6,8) = 60 gives 80 and
  // (10,0)·(8,6) = 80 gives 40.
  const std::vector<Case> cases = {
      // Equal largest products: the lower index wins, and second = best
      // passes only at ratio >= 1 (or when best reaches L²).
      {"tie rejected below ratio 1", {{6, 8}}, {{8, 6}, {8, 6}}, 0.99, nullptr, {-1}, {0, 0},
       {kRejected}},
      {"tie accepted at ratio 1", {{6, 8}}, {{8, 6}, {8, 6}}, 1.0, nullptr, {0}, {0, 0}, {8.0f}},
      {"tie at the full norm accepted", {{10, 0}}, {{10, 0}, {10, 0}}, 0.5, nullptr, {0}, {0, 0},
       {0.0f}},
      // A single positive product competes against second_best 0, i.e. L².
      {"single positive product", {{10, 0}}, {{6, 8}, {0, 10}}, 0.8, nullptr, {0}, {0, -1},
       {80.0f}},
      // Products of 0 or less are never candidates.
      {"no positive product", {{10, 0}}, {{0, 10}, {-6, 8}}, 1.0, nullptr, {-1}, {-1, -1},
       {kRejected}},
      // A filtered pair is neither the match nor the second best.
      {"filter removes best", {{10, 0}}, {{10, 0}, {8, 6}}, 0.8,
       [](int, int j) { return j != 0; }, {1}, {-1, 0}, {40.0f}},
      {"filter removes runner-up", {{10, 0}}, {{10, 0}, {8, 6}}, 0.1,
       [](int, int j) { return j != 1; }, {0}, {0, -1}, {0.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ShortMatrix d1 = Columns(2, c.set1), d2 = Columns(2, c.set2);
    for (int threads : {1, 2}) {
      const Result r = RunMatcher(d1, d2, 10.0, c.ratio, threads, nullptr, nullptr, c.filter);
      EXPECT_EQ(r.forward, c.forward);
      // Each direction is judged by itself: in the first case the tie rejects the forward match,
      // while both set-2 features have a single candidate and still match 0.
      EXPECT_EQ(r.backward, c.backward);
      EXPECT_EQ(r.forward_distances, c.forward_distances);
      // The explicit FloatMatrix evaluates the cast; a bare Eigen expression has a type of its
      // own, which the template would deduce instead.
      const Result f = RunMatcher(FloatMatrix(d1.cast<float>()), FloatMatrix(d2.cast<float>()),
                                  10.0, c.ratio, threads, nullptr, nullptr, c.filter);
      EXPECT_EQ(f.forward, c.forward);
      EXPECT_EQ(f.backward, c.backward);
    }
  }
}

TEST(ExactFeatureMatcherTest, EmptySetsRejectEverything) {
  const ShortMatrix none(2, 0), two = Columns(2, {{10, 0}, {0, 10}});
  for (const auto& sets : {std::make_pair(none, two), std::make_pair(two, none)}) {
    Result r;
    r.forward_distances = {1.0f, 2.0f, 3.0f};  // replaced, not appended to
    ExactFeatureMatcher<ShortMatrix> matcher(sets.first, sets.second, nullptr, nullptr, 10.0, 0.8,
                                             nullptr);
    matcher.Match(3, &r.forward, &r.backward, &r.forward_distances, &r.backward_distances);
    EXPECT_EQ(r.forward, std::vector<int>(sets.first.cols(), -1));
    // The length follows the set's own column count: with an empty first set the three old entries
    // must vanish, with an empty second set two rejected ones remain.
    EXPECT_EQ(r.forward_distances, std::vector<float>(sets.first.cols(), kRejected));
    EXPECT_EQ(r.backward, std::vector<int>(sets.second.cols(), -1));
    EXPECT_EQ(r.backward_distances, std::vector<float>(sets.second.cols(), kRejected));
  }
}

TEST(ExactFeatureMatcherTest, BackwardDistancesUntouchedWithoutBackwardMatches) {
  const ShortMatrix d = Columns(2, {{10, 0}});
  ExactFeatureMatcher<ShortMatrix> matcher(d, d, nullptr, nullptr, 10.0, 0.8, nullptr);
  std::vector<int> forward;
  std::vector<float> backward_distances = {7.0f};
  // Backward distances are written only along with backward matches, so the preset 7 must survive.
  matcher.Match(1, &forward, nullptr, nullptr, &backward_distances);
  EXPECT_EQ(forward, std::vector<int>{0});
  EXPECT_EQ(backward_distances, std::vector<float>{7.0f});
}

// Several set-1 features share the largest product of a set-2 feature: one
// thread keeps the lowest index, several keep the lowest index of the
// lowest-numbered thread that saw one.
TEST(ExactFeatureMatcherTest, BackwardTiesFollowThreadOrder) {
  // The products with (8,6) are 60, 100, 100 and 100, so feature 0 cannot win. With two threads
  // the best of thread 0 is therefore 2, which stands against the equal 1 of thread 1.
  const ShortMatrix d1 = Columns(2, {{0, 10}, {8, 6}, {8, 6}, {8, 6}});
  const ShortMatrix d2 = Columns(2, {{8, 6}});
  EXPECT_EQ(RunMatcher(d1, d2, 10.0, 1.0, 1).backward, std::vector<int>{1});
  // Two threads: thread 0 sees 0 and 2, thread 1 sees 1 and 3.
  EXPECT_EQ(RunMatcher(d1, d2, 10.0, 1.0, 2).backward, std::vector<int>{2});
}

TEST(ExactFeatureMatcherDeathTest, ProgrammingErrors) {
  const ShortMatrix d = Columns(2, {{10, 0}});
  const float f = 1.0f;
  // EXPECT_DEATH runs its statement in a child process, so the abort does not end the test, and
  // the matcher below can serve both checks.
  EXPECT_DEATH(ExactFeatureMatcher<ShortMatrix>(d, d, &f, nullptr, 10.0, 0.8, nullptr),
               "Both or neither feature sets should have the scaling factors");
  ExactFeatureMatcher<ShortMatrix> matcher(d, d, nullptr, nullptr, 10.0, 0.8, nullptr);
  std::vector<int> forward;
  EXPECT_DEATH(matcher.Match(0, &forward, nullptr, nullptr, nullptr), "num_threads > 0");
  EXPECT_DEATH(matcher.Match(1, nullptr, nullptr, nullptr, nullptr),
               "'forward_matches' Must be non NULL");
}

// The kernels against plain loops, over sizes that leave every kind of
// remainder (dimensions, rows and queries).
TEST(MatchKernelsTest, ProductsAndScanEqualPlainLoops) {
  Lcg rng(7);
  // The vector kernels take 16 or 32 elements, 4 rows and up to 4 queries at a time. 133 rows give
  // a full chunk of 128, one more block of 4 and a single row; 5 queries leave one over.
  for (int dims : {1, 15, 16, 31, 33, 128, 130}) {
    for (int rows : {1, 4, 7, 133}) {
      for (int nq : {1, 2, 3, 5, 16}) {
        std::vector<int16_t> q(static_cast<size_t>(nq) * dims), r(static_cast<size_t>(rows) * dims);
        for (auto& v : q) v = static_cast<int16_t>(static_cast<int>(rng.Next() % 65536) - 32768);
        for (auto& v : r) v = static_cast<int16_t>(static_cast<int>(rng.Next() % 65536) - 32768);
        std::vector<const int16_t*> qp;
        std::vector<std::vector<int32_t>> out(nq, std::vector<int32_t>(rows));
        std::vector<int32_t*> op;
        for (int k = 0; k < nq; ++k) {
          qp.push_back(q.data() + k * dims);
          op.push_back(out[k].data());
        }
        match_kernels::Int16Products(dims, nq, qp.data(), rows, r.data(), op.data());
        for (int k = 0; k < nq; ++k) {
          for (int j = 0; j < rows; ++j) {
            uint32_t want = 0;
            for (int e = 0; e < dims; ++e) {
              // Inputs span the whole int16 range. A single product is at most 2^30 and fits
              // int32, but long sums can overflow, so they are built in unsigned arithmetic, where
              // wrapping is defined.
              want += static_cast<uint32_t>(int32_t{q[k * dims + e]} * r[j * dims + e]);
            }
            ASSERT_EQ(out[k][j], static_cast<int32_t>(want))
                << "dims " << dims << " rows " << rows << " query " << k << " row " << j;
          }
        }
      }
    }
  }
  // Scores with many ties and NaNs, against a sequential fold.
  for (int n : {1, 7, 8, 9, 64, 100}) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<float> s(n), bb(n), bs(n), bb2, bs2;
      std::vector<int32_t> bi(n), bi2;
      for (int j = 0; j < n; ++j) {
        // Draws -2..4, with 4 turned into NaN. So few distinct values make ties frequent, both
        // among the scores and with the preset records.
        const int v = static_cast<int>(rng.Next() % 7) - 2;
        s[j] = v == 4 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(v);
        bb[j] = static_cast<float>(rng.Next() % 3);
        bs[j] = std::min(bb[j], static_cast<float>(rng.Next() % 3));
        bi[j] = static_cast<int32_t>(rng.Next() % 5) - 1;
      }
      bb2 = bb, bs2 = bs, bi2 = bi;
      match_kernels::BestTwo want, got;
      // One pass folds both ways: all scores into want, and each score, as query 42, into the
      // record of its own position.
      for (int j = 0; j < n; ++j) {
        match_kernels::UpdateBestTwo(s[j], j, &want);
        match_kernels::BestTwo rec{bi2[j], bb2[j], bs2[j]};
        match_kernels::UpdateBestTwo(s[j], 42, &rec);
        bi2[j] = rec.index, bb2[j] = rec.best, bs2[j] = rec.second_best;
      }
      match_kernels::ScanProducts(n, s.data(), 42, bb.data(), bs.data(), bi.data(), &got);
      EXPECT_EQ(got.index, want.index);
      EXPECT_EQ(got.best, want.best);
      EXPECT_EQ(got.second_best, want.second_best);
      // Plain equality works because a NaN score fails every comparison and so never enters a
      // record.
      EXPECT_EQ(bb, bb2);
      EXPECT_EQ(bs, bs2);
      EXPECT_EQ(bi, bi2);
    }
  }
}

}  // namespace
}  // namespace sfm
}  // namespace vision
