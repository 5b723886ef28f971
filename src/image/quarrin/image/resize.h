// Resizing of 8-bit ImageBuffers through OpenCV: area averaging to shrink
// (the feature front end's default), or bilinear.
//
//   ImageBuffer<uint8_t> small;
//   double scale = LimitImageArea(big, 1000000, &small, /*linear=*/false);
#ifndef IMAGE_QUARRIN_IMAGE_RESIZE_H_
#define IMAGE_QUARRIN_IMAGE_RESIZE_H_

#include <cstdint>

#include "image/quarrin/image/buffer.h"

namespace quarrin {
namespace image {

// target becomes rows x cols (each at least 1) with source's planes. target
// must not be the source.
void ResizeImage(const ImageBuffer<uint8_t>& source, int rows, int cols, ImageBuffer<uint8_t>* target,
                 bool linear);
// Shrinks by 0 < scale <= 1; sides round to nearest and stay at least 1.
void ScaleImage(const ImageBuffer<uint8_t>& source, double scale, ImageBuffer<uint8_t>* target, bool linear);
// Shrinks to fit the limits (0: no limit; none negative); returns the scale
// applied. Within the limits target is an exact copy and the scale 1.
double LimitImage(const ImageBuffer<uint8_t>& source, int max_rows, int max_cols, int max_area,
                  ImageBuffer<uint8_t>* target, bool linear);
double LimitImageArea(const ImageBuffer<uint8_t>& source, int max_area, ImageBuffer<uint8_t>* target,
                      bool linear);

}  // namespace image
}  // namespace quarrin

#endif  // IMAGE_QUARRIN_IMAGE_RESIZE_H_
