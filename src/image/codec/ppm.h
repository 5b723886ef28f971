// Binary pixmaps ("P6", 8-bit RGB) for the codec registry.
//
// Read: "P6", whitespace, width, whitespace, height, whitespace, maximum
// value (exactly 255), one whitespace character, then exactly width x height
// x 3 bytes. "#" comment lines (closed by a line feed) may stand before "P6",
// after the whitespace following "P6", and after the whitespace following the
// height. Written: "P6\n<width> <height>\n255\n" and the pixels; gray images
// are written with R = G = B.
#ifndef IMAGE_CODEC_PPM_H_
#define IMAGE_CODEC_PPM_H_

#include <string>

#include "image/codec/imagedecoder.h"
#include "image/codec/imageencoder.h"

namespace image_codec {

class PpmDecoder : public ImageDecoder {
 public:
  bool IsImageType(const char* data, int size) override;
  bool VerifyImage(const char* data, int size) override { return IsImageType(data, size); }
  bool DecodeImage(const char* data, int size, int64_t max_pixels,
                   image_base::ResizeableImage* image) override;
  FormatEnum type() const override { return IMAGE_FORMAT_PPM; }
};

class PpmEncoder : public ImageEncoder {
 public:
  // One- or three-channel images with positive sizes.
  bool EncodeImage(const image_base::SimpleImage* image, std::string* output) override;
  FormatEnum type() const override { return IMAGE_FORMAT_PPM; }
};

}  // namespace image_codec

#endif  // IMAGE_CODEC_PPM_H_
