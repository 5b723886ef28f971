// The prior of one group of N camera parameters (N = 1, 2 or 3): whether a
// prior exists, its mean and its N×N covariance (column-major; for N = 1 the
// variance). Bundle adjustment holds or constrains parameters by these.
#ifndef VISION_SFM_PARAMETER_H_
#define VISION_SFM_PARAMETER_H_

namespace vision {
namespace sfm {

template <int N>
struct Parameter {
  static_assert(N >= 1 && N <= 3, "parameter groups hold 1 to 3 values");
  static constexpr int kSize = N;

  Parameter() = default;
  // A prior that states the parameters are exactly zero (known, zero mean,
  // zero covariance) or says nothing about them.
  explicit Parameter(bool known) : is_known(known) {}

  bool is_known = false;
  double mean[N] = {};
  double covariance[N * N] = {};
};

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_PARAMETER_H_
