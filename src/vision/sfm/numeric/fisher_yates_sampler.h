// Draws k distinct indices from 0..n-1 by a partial Fisher-Yates shuffle: the
// minimal samples of RANSAC. Each call is an independent draw; only the
// random source's state carries from one call to the next.
//
//   FisherYatesSampler sampler(num_matches, nullptr);   // own MTRandom(0)
//   std::vector<int> sample(5);
//   sampler.Sample(&sample);
//
// One thread uses a sampler (and its source) at a time.
#ifndef VISION_SFM_NUMERIC_FISHER_YATES_SAMPLER_H_
#define VISION_SFM_NUMERIC_FISHER_YATES_SAMPLER_H_

#include <vector>

class RandomBase;

namespace vision {
namespace sfm {

class FisherYatesSampler {
 public:
  // n must not be negative (a fatal check). A null `random` makes the sampler
  // create and own an MTRandom seeded with 0, so runs repeat exactly; a
  // given source is borrowed and must outlive the sampler.
  FisherYatesSampler(int n, RandomBase* random);
  ~FisherYatesSampler();

  FisherYatesSampler(const FisherYatesSampler&) = delete;
  FisherYatesSampler& operator=(const FisherYatesSampler&) = delete;

  // Fills all of *samples (the caller sets its size k <= n, a fatal check)
  // with distinct indices in drawing order. One Rand32() per index, reduced
  // modulo the number of indices still in play.
  void Sample(std::vector<int>* samples);

 private:
  const int n_;
  RandomBase* const random_;
  const bool owns_random_;
  // 0, 1, ..., n-1 between calls.
  std::vector<int> table_;
};

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_NUMERIC_FISHER_YATES_SAMPLER_H_
