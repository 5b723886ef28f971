/*
 * Builds a Gaussian scale pyramid lazily. The constructor sizes the octave array and blurs the
 * input into level 0 of octave 0; later requests initialise octaves in order, each from the one
 * before, and then add levels up to the one asked for. Each new level blurs its predecessor, so
 * nothing can be skipped, and a read may change the stored state.
 */
#include "image/quarrin/image/pyramid.h"

#include <algorithm>
#include <cmath>

#include "glog/logging.h"
#include "image/quarrin/image/filter.h"
#include "image/quarrin/image/half_size_image_float.h"

namespace quarrin {
namespace image {

void Pyramid::Octave::InitialiseFromImage(const ImageBuffer<float>& image, double initial_sigma,
                                          int num_steps, double cut_off) {
  CHECK(images_.empty()) << "You have already initialised this octave";
  CHECK_GT(initial_sigma, 0.0);
  CHECK_GT(num_steps, 0);
  CHECK_GT(image.Rows(), 0);
  CHECK_GT(image.Cols(), 0);
  CHECK_EQ(image.Depth(), 1);
  initial_sigma_ = initial_sigma;
  num_steps_ = num_steps;
  cut_off_ = cut_off;
  const std::vector<float> kernel = GaussKernel(initial_sigma, cut_off);
  images_.emplace_back();
  FilterSeparable(static_cast<int>(kernel.size()), kernel.data(), image, &images_.back());
}

void Pyramid::Octave::InitialiseFromOctave(Octave* previous) {
  CHECK(images_.empty()) << "You have already initialised this octave";
  initial_sigma_ = previous->initial_sigma_;
  num_steps_ = previous->num_steps_;
  cut_off_ = previous->cut_off_;
  // Level num_steps_ has twice the initial sigma, and halving the image halves sigma in pixels:
  // 3.2 becomes 1.6. The new level 0 therefore needs no blur. This call may build missing levels
  // in the previous octave.
  const ImageBuffer<float>& source = previous->GetImage(num_steps_);
  images_.emplace_back();
  HalfSizeImageFloat(source, &images_.back());
}

std::vector<float> Pyramid::Octave::GetGaussKernel(int level, double initial_sigma,
                                                   int num_steps, double cut_off) {
  // Blurs add in quadrature: sigma_k^2 - sigma_(k-1)^2 with sigma_k = sigma0 2^(k/n).
  const double sigma = initial_sigma * std::pow(2.0, (level - 1) / static_cast<double>(num_steps)) *
                       std::sqrt(std::pow(2.0, 2.0 / num_steps) - 1.0);
  return GaussKernel(sigma, cut_off);
}

const ImageBuffer<float>& Pyramid::Octave::GetImage(int level) {
  CHECK(!images_.empty()) << "You have not initialised this octave";
  CHECK_GE(level, 0);
  while (static_cast<int>(images_.size()) <= level) {
    const int k = static_cast<int>(images_.size());
    const std::vector<float> kernel = GetGaussKernel(k, initial_sigma_, num_steps_, cut_off_);
    images_.emplace_back();
    // The source is looked up after emplace_back, so growing the container cannot leave it
    // dangling.
    FilterSeparable(static_cast<int>(kernel.size()), kernel.data(), images_[k - 1], &images_.back());
  }
  return images_[level];
}

namespace {

// Counts how often a side can be halved, plus one: 5 gives 3, for sides 5, 2, 1. Every halving
// thus starts from at least 2 rows and columns.
int BinaryDigits(int v) {
  int n = 0;
  while (v > 0) {
    ++n;
    v >>= 1;
  }
  return n;
}

}  // namespace

Pyramid::Pyramid(const ImageBuffer<float>& image, double initial_sigma, int num_steps,
                 double cut_off)
    : num_octaves_(BinaryDigits(std::min(image.Rows(), image.Cols()))) {
  CHECK_GT(num_octaves_, 0);
  octaves_.reset(new Octave[num_octaves_]);
  octaves_[0].InitialiseFromImage(image, initial_sigma, num_steps, cut_off);
  last_initialised_octave_ = 0;
}

const ImageBuffer<float>& Pyramid::GetImage(int octave, int level) {
  CHECK_GE(octave, 0);
  CHECK_GE(level, 0);
  CHECK_LT(octave, num_octaves_);
  // Empty when the octave already exists, which keeps any octave from being initialised twice.
  for (int o = last_initialised_octave_ + 1; o <= octave; ++o) {
    octaves_[o].InitialiseFromOctave(&octaves_[o - 1]);
    last_initialised_octave_ = o;
  }
  return octaves_[octave].GetImage(level);
}

double Pyramid::GetScale(int octave, int level) const {
  CHECK_GE(octave, 0);
  CHECK_GE(level, 0);
  CHECK_LT(octave, num_octaves_);
  // Octave 0 is initialised by the constructor, so its settings are available even if later
  // octaves are not built.
  const Octave& first = octaves_[0];
  const int n = first.num_steps();
  return first.initial_sigma() * std::pow(2.0, static_cast<double>(level + octave * n) / n);
}

int Pyramid::NumLevelsPerOctave() const { return octaves_[0].num_steps(); }

}  // namespace image
}  // namespace quarrin
