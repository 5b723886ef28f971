// The abstract image decoder of the codec registry, its registrar, and pixel
// helpers that decoders of images with transparency share.
//
// A codec registers itself at start-up with a static registrar:
//
//   ImageDecoder* NewFooDecoder() { return new FooDecoder; }
//   ImageDecoderRegistrar idrFooDecoder(NewFooDecoder);
//
// CoderUtil (coderutil.h) then sniffs formats and decodes through it.
// Registration happens during static initialisation only; afterwards the
// registry is read-only and safe to use from any thread.
#ifndef IMAGE_CODEC_IMAGEDECODER_H_
#define IMAGE_CODEC_IMAGEDECODER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "image/base/rawimage.h"
#include "image/codec/image_format.h"

namespace image_thumbnailer {
class Sizer;
}  // namespace image_thumbnailer

namespace image_codec {

struct PaletteColor {
  uint8_t red;
  uint8_t green;
  uint8_t blue;
  uint8_t alpha;
};

class ImageDecoder {
 public:
  virtual ~ImageDecoder() = default;

  // Whether `data` looks like this decoder's format.
  virtual bool IsImageType(const char* data, int size) = 0;
  // Whether `data` is fit to decode.
  virtual bool VerifyImage(const char* data, int size) = 0;
  // Decodes into `image`; false when the data is not decodable or holds more
  // than `max_pixels` pixels.
  virtual bool DecodeImage(const char* data, int size, int64_t max_pixels,
                           image_base::ResizeableImage* image) = 0;
  // Decodes with transparent pixels blended onto the given colour (decoders
  // without transparency ignore it).
  virtual bool DecodeImageWithBackgroundSet(const char* data, int size, int64_t max_pixels,
                                            uint8_t red, uint8_t green, uint8_t blue,
                                            image_base::ResizeableImage* image);
  // Decodes, then reports the decoded size when both pointers are given.
  virtual bool DecodeImageAndReportOriginalSize(const char* data, int size, int64_t max_pixels,
                                                image_base::ResizeableImage* image,
                                                int* width, int* height);
  // Decodes; `transparency` (when given) receives the alpha plane, or is
  // emptied for opaque formats.
  virtual bool DecodeImageAndGetTransparency(const char* data, int size, int64_t max_pixels,
                                             image_base::ResizeableImage* image,
                                             image_base::ResizeableImage* transparency);
  virtual bool DecodeImageNoBlending(const char* data, int size, int64_t max_pixels,
                                     image_base::ResizeableImage* image,
                                     image_base::ResizeableImage* transparency);
  // Decodes; `palette` (when given) receives the colour table of paletted
  // formats, or is emptied.
  virtual bool DecodeImageAndGetColorPalette(const char* data, int size, int64_t max_pixels,
                                             image_base::ResizeableImage* image,
                                             std::vector<PaletteColor>* palette);
  virtual void SetSizer(image_thumbnailer::Sizer* sizer) {}
  virtual void SetPreferredOriginalWidth(int width) {}
  virtual FormatEnum type() const = 0;
  virtual std::string extension() const { return FormatToString(type()); }
  // Raw metadata blocks of the file; none by default.
  virtual bool ExtractRawMetadata(const char* data, int size, std::string* metadata) {
    return false;
  }
  // The picture's size (by a full decode unless a decoder knows better).
  virtual bool ExtractOriginalSize(const char* data, int size, int64_t max_pixels, int* width,
                                   int* height);

  // Pixel helpers over packed RGBA (4 bytes per pixel, width * height
  // pixels).

  // 255 (white) or 0 (black): the background that contrasts with the image's
  // visible content.
  static uint8_t ComputeCustomBackground(const uint8_t* rgba, int width, int height);
  // Blends every pixel onto (red, green, blue); writes packed RGB.
  static void ApplyCustomBackground(const uint8_t* rgba, int width, int height, uint8_t red,
                                    uint8_t green, uint8_t blue, uint8_t* rgb);
  static void CopyRGBChannels(const uint8_t* rgba, int width, int height, uint8_t* rgb);
  // Writes the alpha plane; *fully_opaque tells whether every alpha is 255.
  static void CopyAlphaChannel(const uint8_t* rgba, int width, int height, uint8_t* alpha,
                               bool* fully_opaque);
};

typedef ImageDecoder* (*ImageDecoderFactory)();

// Registers a decoder format at start-up; a null decoder, a type outside the
// enumeration or a second decoder for one type stops the process.
class ImageDecoderRegistrar {
 public:
  explicit ImageDecoderRegistrar(ImageDecoderFactory factory);
};

}  // namespace image_codec

#endif  // IMAGE_CODEC_IMAGEDECODER_H_
