// OpenCV image headers over caller-owned 8-bit samples (no copy), so OpenCV
// functions can read and write ImageBuffers in place.
//
//   cv::Mat header;
//   PointIplImage(buffer, &header);
//   cv::resize(header, ...);
#ifndef IMAGE_QUARRIN_IMAGE_OPENCV_H_
#define IMAGE_QUARRIN_IMAGE_OPENCV_H_

#include <cstdint>

#include "image/quarrin/image/buffer.h"
#include "opencv2/core.hpp"

namespace quarrin {
namespace image {

// A header for h x w pixels of `channels` interleaved samples, rows
// `rowstride` bytes apart. channelstride must be 1, colstride == channels and
// rowstride >= channels * w.
void PointIplImageToUint8(const uint8_t* data, int h, int w, int channels, int rowstride, int colstride,
                          int channelstride, cv::Mat* target);
// One channel.
void PointIplImageToUint8(const uint8_t* data, int h, int w, int rowstride, int colstride, cv::Mat* target);
// Over a buffer: channels = planes, rows the padded row stride.
void PointIplImage(const ImageBuffer<uint8_t>& image, cv::Mat* target);

}  // namespace image
}  // namespace quarrin

#endif  // IMAGE_QUARRIN_IMAGE_OPENCV_H_
