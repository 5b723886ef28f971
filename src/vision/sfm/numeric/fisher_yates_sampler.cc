/*
 * Draws distinct indices from an identity table by partial shuffling, then undoes the changes so
 * that the next call starts from the same table.
 */
#include "vision/sfm/numeric/fisher_yates_sampler.h"

#include <cstdint>

#include "glog/logging.h"
#include "util/random/mt_random.h"
#include "util/random/random_base.h"

namespace vision {
namespace sfm {
namespace {

// Runs in the initializer list ahead of table_(n), so a negative n stops here before it becomes a
// vector size.
RandomBase* CheckedSize(int n, RandomBase* random) {
  CHECK_GE(n, 0) << "n cannot be negative";
  return random != nullptr ? random : new MTRandom(0);
}

}  // namespace

FisherYatesSampler::FisherYatesSampler(int n, RandomBase* random)
    : n_(n), random_(CheckedSize(n, random)), owns_random_(random == nullptr), table_(n) {
  for (int i = 0; i < n_; ++i) table_[i] = i;
}

FisherYatesSampler::~FisherYatesSampler() {
  if (owns_random_) delete random_;
}

void FisherYatesSampler::Sample(std::vector<int>* samples) {
  CHECK(samples != nullptr);
  const int k = static_cast<int>(samples->size());
  CHECK_LE(k, n_) << "Sample size cannot be larger than the sample range";
  // Only the drawn slots change, so restoring them is cheaper than
  // reshuffling the whole table.
  std::vector<int> drawn(k);
  for (int i = 0; i < k; ++i) {
    const uint32_t r = random_->Rand32();
    // k <= n_ keeps the divisor at 1 or more.
    const int j = static_cast<int>(r % static_cast<uint32_t>(n_ - i));
    (*samples)[i] = table_[j];
    table_[j] = table_[n_ - 1 - i];
    drawn[i] = j;
  }
  // A slot drawn twice is simply reset twice.
  for (int j : drawn) table_[j] = j;
}

}  // namespace sfm
}  // namespace vision
