#include "image/quarrin/image/opencv.h"

#include "glog/logging.h"

namespace quarrin {
namespace image {

void PointIplImageToUint8(const uint8_t* data, int h, int w, int channels, int rowstride, int colstride,
                          int channelstride, cv::Mat* target) {
  CHECK(target);
  CHECK_EQ(channelstride, 1);
  CHECK_EQ(colstride, channels);
  CHECK_GE(rowstride, channels * w);
  // OpenCV headers are not const-correct; callers that pass read-only
  // samples only hand the header to reading functions.
  *target = cv::Mat(h, w, CV_MAKETYPE(CV_8U, channels), const_cast<uint8_t*>(data), static_cast<size_t>(rowstride));
}

void PointIplImageToUint8(const uint8_t* data, int h, int w, int rowstride, int colstride, cv::Mat* target) {
  PointIplImageToUint8(data, h, w, 1, rowstride, colstride, 1, target);
}

void PointIplImage(const ImageBuffer<uint8_t>& image, cv::Mat* target) {
  PointIplImageToUint8(image.data(), image.Rows(), image.Cols(), image.Planes(),
                       image.PaddedCols() * image.Planes(), image.Planes(), 1, target);
}

}  // namespace image
}  // namespace quarrin
