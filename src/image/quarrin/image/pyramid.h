// The Gaussian scale pyramid the DoG detector searches. Octave o holds the
// input halved o times; level k of an octave is its level 0 blurred to a
// total sigma0 * 2^(k/n) in the octave's own pixels, so in input pixels level
// k of octave o has scale sigma0 * 2^(o + k/n). Octave o + 1 starts as level n
// of octave o halved.
//
//   quarrin::image::Pyramid pyramid(grey, 1.6, 3, 0.99);
//   const ImageBuffer<float>& level = pyramid.GetImage(1, 2);   // built on demand
//   double sigma = pyramid.GetScale(1, 2);                      // ~5.08
//
// Only octave 0 level 0 is built eagerly; everything else is built on first
// access and kept. Getters build, so one pyramid serves one thread at a time.
// References returned by GetImage stay valid for the pyramid's lifetime.
#ifndef IMAGE_QUARRIN_IMAGE_PYRAMID_H_
#define IMAGE_QUARRIN_IMAGE_PYRAMID_H_

#include <deque>
#include <memory>
#include <vector>

#include "image/quarrin/image/buffer.h"

namespace quarrin {
namespace image {

class Pyramid {
 public:
  class Octave {
   public:
    // Level 0 = the image blurred by sigma0: the input counts as unblurred.
    void InitialiseFromImage(const ImageBuffer<float>& image, double initial_sigma,
                             int num_steps, double cut_off);
    // Level 0 = level n of `previous`, halved, with no further blur.
    void InitialiseFromOctave(Octave* previous);
    // Builds every missing level up to `level`.
    const ImageBuffer<float>& GetImage(int level);
    // The kernel that turns level - 1 into `level`.
    static std::vector<float> GetGaussKernel(int level, double initial_sigma, int num_steps,
                                             double cut_off);

    bool initialised() const { return !images_.empty(); }
    int NumBuiltLevels() const { return static_cast<int>(images_.size()); }
    double initial_sigma() const { return initial_sigma_; }
    int num_steps() const { return num_steps_; }

   private:
    // A deque, so that references to built levels survive later levels.
    std::deque<ImageBuffer<float>> images_;
    double initial_sigma_ = 0;
    int num_steps_ = 0;
    double cut_off_ = 0;
  };

  // `image` has one plane and at least one row and column; initial_sigma > 0,
  // num_steps > 0, cut_off in (0, 1).
  Pyramid(const ImageBuffer<float>& image, double initial_sigma, int num_steps, double cut_off);

  // 0 <= octave < NumOctaves(), level >= 0.
  const ImageBuffer<float>& GetImage(int octave, int level);
  // sigma0 * 2^((level + octave * n) / n).
  double GetScale(int octave, int level) const;
  int NumLevelsPerOctave() const;
  // floor(log2(min(rows, cols))) + 1: the last octave is at least 1 pixel wide.
  int NumOctaves() const { return num_octaves_; }
  const Octave& octave(int o) const { return octaves_[o]; }

 private:
  std::unique_ptr<Octave[]> octaves_;
  int num_octaves_ = 0;
  int last_initialised_octave_ = 0;
};

}  // namespace image
}  // namespace quarrin

#endif  // IMAGE_QUARRIN_IMAGE_PYRAMID_H_
