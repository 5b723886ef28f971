// Brute-force nearest-neighbour matching of two descriptor sets with Lowe's
// ratio test, optionally in both directions from the same dot products.
// Every descriptor (once scaled by its factor, when factors are given) has
// the same Euclidean length L, so the largest dot product is the nearest
// neighbour and |x − y|² = 2·(L² − x·y) is the reported distance.
//
//   ExactFeatureMatcher<Eigen::Matrix<short, Eigen::Dynamic, Eigen::Dynamic>> matcher(
//       d1, d2, nullptr, nullptr, /*norm=*/128.0, /*ratio=*/0.8, nullptr);
//   std::vector<int> forward, backward;
//   matcher.Match(/*num_threads=*/8, &forward, &backward, nullptr, nullptr);
//
// Descriptors are the columns of column-major matrices (one column per
// feature). The matcher keeps references to both matrices and both factor
// arrays: they must outlive `Match`. A matcher serves one `Match` call.
// Forward results never depend on the thread count; backward results only
// where several set-1 features share the largest product of a set-2 feature.
#ifndef VISION_SFM_FEATURES_EXACT_FEATURE_MATCHER_H_
#define VISION_SFM_FEATURES_EXACT_FEATURE_MATCHER_H_

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "Eigen/Core"
#include "glog/logging.h"
#include "thread/threadpool.h"
#include "vision/sfm/features/match_kernels.h"
#include "vision/sfm/numeric/dot_product.h"

namespace vision {
namespace sfm {

// Transposed matrix times one column: entry j is column j of `matrix` dotted
// with `column`. The matrix storage is read as a row-major matrix with one
// row per feature.
template <typename Matrix, bool kUnused>
struct MatrixTransposeVectorProductImpl {
  using Scalar = typename Matrix::Scalar;
  using Product = typename std::conditional<std::is_same<Scalar, float>::value, float,
                                            int32_t>::type;
  using ProductVector = std::vector<Product>;

  static void Multiply(const Matrix& matrix, const Scalar* column, ProductVector* out) {
    out->resize(matrix.cols());
    RowMajorMatrixVectorProduct(static_cast<int>(matrix.cols()), static_cast<int>(matrix.rows()),
                                reinterpret_cast<const ElementOf<Scalar>*>(matrix.data()),
                                reinterpret_cast<const ElementOf<Scalar>*>(column), out->data());
  }

 private:
  template <typename S>
  using ElementOf = typename std::conditional<std::is_same<S, float>::value, float, int16_t>::type;
};

// Fills out[i] = (object->*fn)(t, i) for the indices i ≡ t (mod num_threads).
template <typename Object, typename Fn, typename Out>
void StridedExecutor(Object* object, Fn fn, int count, int num_threads, int thread_index,
                     Out* output) {
  for (int i = thread_index; i < count; i += num_threads) {
    output[i] = (object->*fn)(thread_index, i);
  }
}

// Runs StridedExecutor for every thread index: on the caller's thread below
// two threads, otherwise on a pool made and joined here.
template <typename Object, typename Fn, typename Out>
void ThreadedExecutor(Object* object, Fn fn, int count, int num_threads, Out* output) {
  if (num_threads < 2) {
    for (int i = 0; i < count; ++i) output[i] = (object->*fn)(0, i);
    return;
  }
  ThreadPool pool("matcher", num_threads);
  pool.StartWorkers();
  for (int t = 0; t < num_threads; ++t) {
    pool.Schedule([object, fn, count, num_threads, t, output] {
      StridedExecutor(object, fn, count, num_threads, t, output);
    });
  }
}

template <typename DescriptorMatrix>
class ExactFeatureMatcher {
 public:
  using Scalar = typename DescriptorMatrix::Scalar;
  static_assert(std::is_same<Scalar, short>::value || std::is_same<Scalar, float>::value,
                "descriptors are 16-bit integers or floats");
  using Multiplier = MatrixTransposeVectorProductImpl<DescriptorMatrix, false>;
  using Product = typename Multiplier::Product;
  using ProductVector = typename Multiplier::ProductVector;
  using FilterFunction = std::function<bool(int, int)>;

  // The record of a feature's best two candidates.
  using BestTwoMatches = match_kernels::BestTwo;

  // `norm` is L; `ratio` the ratio of the test. Exactly one null factor
  // pointer is a programming error.
  ExactFeatureMatcher(const DescriptorMatrix& descriptors1, const DescriptorMatrix& descriptors2,
                      const float* scaling_factors1, const float* scaling_factors2, double norm,
                      double ratio, FilterFunction filter)
      : descriptors1_(&descriptors1),
        descriptors2_(&descriptors2),
        scaling_factors1_(scaling_factors1),
        scaling_factors2_(scaling_factors2),
        squared_norm_(norm * norm),
        squared_ratio_(ratio * ratio),
        filter_(std::move(filter)) {
    CHECK_EQ(scaling_factors1 == nullptr, scaling_factors2 == nullptr)
        << "Both or neither feature sets should have the scaling factors";
  }

  // forward_matches (required) gets m entries: the set-2 index or -1;
  // backward_matches (optional) n entries: the set-1 index or -1. Distances
  // of rejected features are the largest finite float.
  void Match(int num_threads, std::vector<int>* forward_matches,
             std::vector<int>* backward_matches, std::vector<float>* forward_distances,
             std::vector<float>* backward_distances) {
    CHECK_GT(num_threads, 0);
    CHECK(forward_matches != nullptr) << "'forward_matches' Must be non NULL";
    const int m = static_cast<int>(descriptors1_->cols());
    const int n = static_cast<int>(descriptors2_->cols());
    forward_matches->resize(m);
    if (m == 0 || n == 0) {
      SetZeroFeatureMatches(forward_matches, backward_matches, forward_distances,
                            backward_distances);
      return;
    }
    PrepareFeatureMatchBuffer(num_threads, backward_matches);
    num_threads_ = num_threads;
    // Work is handed out per block of a thread's query indices, so the
    // dot-product kernel can reuse each loaded descriptor for several queries.
    const int blocks_per_thread = (m + num_threads * kQueryBlock - 1) / (num_threads * kQueryBlock);
    std::vector<char> unused(static_cast<size_t>(num_threads) * blocks_per_thread);
    forward_out_ = forward_matches->data();
    ThreadedExecutor(this, &ExactFeatureMatcher::MatchBlock, static_cast<int>(unused.size()),
                     num_threads, unused.data());
    if (backward_matches != nullptr) {
      GetBackwardMatches(num_threads, backward_matches);
      if (backward_distances != nullptr) backward_distances->swap(backward_distances_);
    }
    if (forward_distances != nullptr) forward_distances->swap(forward_distances_);
  }

 private:
  static constexpr int kQueryBlock = 16;
  static constexpr float kRejectedDistance = std::numeric_limits<float>::max();

  // One thread's buffer of best two set-1 candidates for every set-2 feature,
  // stored field by field so that a query's products update it in vector
  // steps.
  struct BestTwoBuffer {
    std::vector<float> best;
    std::vector<float> second_best;
    std::vector<int32_t> index;
    void Resize(int n) {
      best.resize(n, 0.0f);
      second_best.resize(n, 0.0f);
      index.resize(n, -1);
    }
    BestTwoMatches Get(int j) const { return {index.at(j), best.at(j), second_best.at(j)}; }
    void Set(int j, const BestTwoMatches& r) {
      index.at(j) = r.index;
      best.at(j) = r.best;
      second_best.at(j) = r.second_best;
    }
  };

  static Product ExclusionValue() {
    return std::is_same<Product, float>::value ? static_cast<Product>(-3.4028235e38f)
                                               : std::numeric_limits<Product>::min();
  }

  void SetZeroFeatureMatches(std::vector<int>* forward_matches, std::vector<int>* backward_matches,
                             std::vector<float>* forward_distances,
                             std::vector<float>* backward_distances) {
    const int m = static_cast<int>(descriptors1_->cols());
    const int n = static_cast<int>(descriptors2_->cols());
    std::fill(forward_matches->begin(), forward_matches->end(), -1);
    if (forward_distances != nullptr) forward_distances->assign(m, kRejectedDistance);
    if (backward_matches != nullptr) {
      backward_matches->assign(n, -1);
      if (backward_distances != nullptr) backward_distances->assign(n, kRejectedDistance);
    }
  }

  void PrepareFeatureMatchBuffer(int num_threads, std::vector<int>* backward_matches) {
    const int m = static_cast<int>(descriptors1_->cols());
    const int n = static_cast<int>(descriptors2_->cols());
    forward_distances_.resize(m);
    if (backward_matches != nullptr) {
      backward_matches->resize(n);
      backward_distances_.resize(n);
      best_two_per_thread_.resize(num_threads);
      for (BestTwoBuffer& b : best_two_per_thread_) b.Resize(n);
    } else {
      best_two_per_thread_.clear();
    }
  }

  // The products of set-1 feature i with every set-2 feature; excluded
  // pairs get the exclusion value.
  void ComputeFeatureProducts(int i, ProductVector* products) const {
    Multiplier::Multiply(*descriptors2_, descriptors1_->data() + static_cast<int64_t>(i) *
                                                                     descriptors1_->rows(),
                         products);
    ApplyFilter(i, products->data());
  }

  void ApplyFilter(int i, Product* products) const {
    if (!filter_) return;
    const int n = static_cast<int>(descriptors2_->cols());
    for (int j = 0; j < n; ++j) {
      if (!filter_(i, j)) products[j] = ExclusionValue();
    }
  }

  // Block b of thread t: that thread's query indices
  // t + num_threads·(kQueryBlock·b + k), k < kQueryBlock.
  char MatchBlock(int t, int b) {
    const int m = static_cast<int>(descriptors1_->cols());
    const int n = static_cast<int>(descriptors2_->cols());
    const int num_threads = num_threads_;
    // Thread t's blocks are b = t + num_threads·c (the executor strides by
    // thread); c is the block's rank within the thread.
    const int c = (b - t) / num_threads;
    int queries[kQueryBlock];
    int count = 0;
    for (int k = 0; k < kQueryBlock; ++k) {
      const int64_t i = t + static_cast<int64_t>(num_threads) * (kQueryBlock * c + k);
      if (i >= m) break;
      queries[count++] = static_cast<int>(i);
    }
    if (count == 0) return 0;
    BestTwoBuffer* buffer = best_two_per_thread_.empty() ? nullptr : &best_two_per_thread_[t];
    std::vector<float> scores(n);
    if (std::is_same<Scalar, short>::value) {
      std::vector<int32_t> products(static_cast<size_t>(count) * n);
      const int16_t* query_ptrs[kQueryBlock];
      int32_t* outs[kQueryBlock];
      const int dims = static_cast<int>(descriptors1_->rows());
      for (int k = 0; k < count; ++k) {
        query_ptrs[k] = reinterpret_cast<const int16_t*>(descriptors1_->data()) +
                        static_cast<int64_t>(queries[k]) * dims;
        outs[k] = products.data() + static_cast<int64_t>(k) * n;
      }
      match_kernels::Int16Products(dims, count, query_ptrs, n,
                                   reinterpret_cast<const int16_t*>(descriptors2_->data()), outs);
      for (int k = 0; k < count; ++k) {
        if (filter_) {
          for (int j = 0; j < n; ++j) {
            if (!filter_(queries[k], j)) outs[k][j] = std::numeric_limits<int32_t>::min();
          }
        }
        match_kernels::ProductsToFloat(n, outs[k], scaling_factors2_,
                                       scaling_factors1_ ? scaling_factors1_[queries[k]] : 1.0f,
                                       scores.data());
        forward_out_[queries[k]] = Finish(queries[k], scores.data(), buffer);
      }
    } else {
      ProductVector products;
      for (int k = 0; k < count; ++k) {
        ComputeFeatureProducts(queries[k], &products);
        std::copy(products.begin(), products.end(), scores.begin());
        if (scaling_factors1_ != nullptr) {
          match_kernels::ScaleScores(n, scaling_factors2_, scaling_factors1_[queries[k]],
                                     scores.data());
        }
        forward_out_[queries[k]] = Finish(queries[k], scores.data(), buffer);
      }
    }
    return 0;
  }

  // GetMatchFromDotProducts on the (scaled) float scores of feature i.
  int Finish(int i, const float* scores, BestTwoBuffer* buffer) {
    const int n = static_cast<int>(descriptors2_->cols());
    BestTwoMatches record;
    match_kernels::ScanProducts(n, scores, i, buffer ? buffer->best.data() : nullptr,
                                buffer ? buffer->second_best.data() : nullptr,
                                buffer ? buffer->index.data() : nullptr, &record);
    return GetMatchSatisifyingRatioTest(record, &forward_distances_[i]);
  }

  int GetMatchSatisifyingRatioTest(const BestTwoMatches& record, float* distance) const {
    if (record.index != -1) {
      const double d1 = std::max(0.0, squared_norm_ - record.best);
      const double d2 = std::max(0.0, squared_norm_ - record.second_best);
      if (d2 * squared_ratio_ >= d1) {
        *distance = static_cast<float>(2.0 * d1);
        return record.index;
      }
    }
    *distance = kRejectedDistance;
    return -1;
  }

  void GetBackwardMatches(int num_threads, std::vector<int>* backward_matches) {
    BestTwoBuffer& first = best_two_per_thread_[0];
    const int n = static_cast<int>(descriptors2_->cols());
    for (int t = 1; t < num_threads; ++t) {
      const BestTwoBuffer& other = best_two_per_thread_[t];
      for (int j = 0; j < n; ++j) {
        BestTwoMatches r = first.Get(j);
        match_kernels::UpdateBestTwo(other.best[j], other.index[j], &r);
        match_kernels::UpdateBestTwo(other.second_best[j], -1, &r);
        first.Set(j, r);
      }
    }
    for (int j = 0; j < n; ++j) {
      backward_matches->at(j) = GetMatchSatisifyingRatioTest(first.Get(j), &backward_distances_[j]);
    }
  }

  std::vector<BestTwoBuffer> best_two_per_thread_;
  std::vector<float> forward_distances_;
  std::vector<float> backward_distances_;
  const DescriptorMatrix* descriptors1_;
  const DescriptorMatrix* descriptors2_;
  const float* scaling_factors1_;
  const float* scaling_factors2_;
  double squared_norm_;
  double squared_ratio_;
  FilterFunction filter_;
  int num_threads_ = 1;
  int* forward_out_ = nullptr;
};

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_FEATURES_EXACT_FEATURE_MATCHER_H_
