/*
 * Resizes 8-bit images by wrapping source and target as OpenCV matrices and letting cv::resize
 * write into the target's own samples. The area limit is a special case of the general limit,
 * which reduces its limits to one scale for both sides; the scaler turns that scale into row and
 * column counts for the resizer.
 */
#include "image/quarrin/image/resize.h"

#include <algorithm>
#include <cmath>

#include "glog/logging.h"
#include "image/quarrin/image/opencv.h"
#include "opencv2/imgproc.hpp"

namespace quarrin {
namespace image {

void ResizeImage(const ImageBuffer<uint8_t>& source, int rows, int cols, ImageBuffer<uint8_t>* target,
                 bool linear) {
  CHECK(target != &source);
  CHECK(target);
  // OpenCV refuses an empty destination; a shrink never goes below one pixel.
  rows = std::max(rows, 1);
  cols = std::max(cols, 1);
  target->Resize(rows, cols, source.Planes());
  if (source.Rows() == 0 || source.Cols() == 0 || source.Planes() == 0) return;
  cv::Mat in, out;
  PointIplImage(source, &in);
  PointIplImage(*target, &out);
  cv::resize(in, out, out.size(), 0, 0, linear ? cv::INTER_LINEAR : cv::INTER_AREA);
  // cv::resize allocates new memory when the size or type of out does not fit, and the pixels
  // would then miss the target.
  CHECK(out.data == target->data()) << "OpenCV reallocated the resize target";
}

void ScaleImage(const ImageBuffer<uint8_t>& source, double scale, ImageBuffer<uint8_t>* target, bool linear) {
  CHECK(target != &source);
  CHECK_GT(scale, 0.0);
  CHECK_LE(scale, 1.0);
  // Adding 0.5 before the cast rounds: 5 columns at 0.5 become 2.5 + 0.5 = 3.
  ResizeImage(source, static_cast<int>(source.Rows() * scale + 0.5), static_cast<int>(source.Cols() * scale + 0.5),
              target, linear);
}

double LimitImage(const ImageBuffer<uint8_t>& source, int max_rows, int max_cols, int max_area,
                  ImageBuffer<uint8_t>* target, bool linear) {
  CHECK_GE(max_rows, 0);
  CHECK_GE(max_cols, 0);
  CHECK_GE(max_area, 0);
  CHECK(target != &source);
  double scale = 1.0;
  if (max_rows > 0 && source.Rows() > 0) scale = std::min(scale, static_cast<double>(max_rows) / source.Rows());
  if (max_cols > 0 && source.Cols() > 0) scale = std::min(scale, static_cast<double>(max_cols) / source.Cols());
  const double area = static_cast<double>(source.Rows()) * source.Cols();
  // Area goes with the square of the scale: 200 x 100 limited to 5000 gives sqrt(0.25) = 0.5.
  if (max_area > 0 && area > 0) scale = std::min(scale, std::sqrt(max_area / area));
  // Exact equality works because scale stays the literal 1.0 unless a limit is smaller than the
  // image.
  if (scale == 1.0) {
    *target = source;
  } else {
    ScaleImage(source, scale, target, linear);
  }
  return scale;
}

double LimitImageArea(const ImageBuffer<uint8_t>& source, int max_area, ImageBuffer<uint8_t>* target,
                      bool linear) {
  return LimitImage(source, 0, 0, max_area, target, linear);
}

}  // namespace image
}  // namespace quarrin
