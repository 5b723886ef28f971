// Quadratic refinement of a scale-space extremum: a second-order model of
// the difference-of-Gaussians response around a pixel of the middle of three
// adjacent DoG images, solved for its sub-pixel, sub-level extremum.
//
//   float x, y, ds, v;
//   if (SubpixelFit(below, middle, above, col, row, &x, &y, &ds, &v)) ...
#ifndef IMAGE_QUARRIN_IMAGE_SUBPIXEL_FIT_H_
#define IMAGE_QUARRIN_IMAGE_SUBPIXEL_FIT_H_

#include "Eigen/Core"
#include "image/quarrin/image/buffer.h"

namespace quarrin {
namespace image {

// The value, gradient (d/dcol, d/drow, d/dlevel) and Hessian of the model at
// (row, col), which must lie at least one pixel inside the images.
void FitSecondOrder(const ImageBuffer<float>& lower, const ImageBuffer<float>& middle,
                    const ImageBuffer<float>& upper, int col, int row, double* value,
                    Eigen::Vector3d* gradient, Eigen::Matrix3d* hessian);

// False unless the model has a spatially definite extremum whose Hessian
// agrees with it (a maximum or a minimum); otherwise writes its offset from
// the pixel and its value.
bool ComputeSecondOrderExtremum(double value, const Eigen::Vector3d& gradient,
                                const Eigen::Matrix3d& hessian, Eigen::Vector3d* offset,
                                double* extremum_value);

// Both steps; x and y are image coordinates with pixel centres at +0.5.
bool SubpixelFit(const ImageBuffer<float>& lower, const ImageBuffer<float>& middle,
                 const ImageBuffer<float>& upper, int col, int row, float* x, float* y,
                 float* level_offset, float* value);

}  // namespace image
}  // namespace quarrin

#endif  // IMAGE_QUARRIN_IMAGE_SUBPIXEL_FIT_H_
