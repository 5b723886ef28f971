// The abstract image encoder of the codec registry and its registrar.
//
//   ImageEncoder* NewFooEncoder() { return new FooEncoder; }
//   ImageEncoderRegistrar ierFooEncoder(NewFooEncoder);
#ifndef IMAGE_CODEC_IMAGEENCODER_H_
#define IMAGE_CODEC_IMAGEENCODER_H_

#include <string>

#include "image/base/rawimage.h"
#include "image/codec/image_format.h"

namespace image_codec {

class ImageEncoder {
 public:
  virtual ~ImageEncoder() = default;
  // Replaces *output with the encoded image; false when the image cannot be
  // encoded in this format.
  virtual bool EncodeImage(const image_base::SimpleImage* image, std::string* output) = 0;
  virtual FormatEnum type() const = 0;
  virtual std::string extension() const { return FormatToString(type()); }
};

typedef ImageEncoder* (*ImageEncoderFactory)();

// Registers an encoder format at start-up; a null encoder, a type outside the
// enumeration or a second encoder for one type stops the process.
class ImageEncoderRegistrar {
 public:
  explicit ImageEncoderRegistrar(ImageEncoderFactory factory);
};

}  // namespace image_codec

#endif  // IMAGE_CODEC_IMAGEENCODER_H_
