/*
 * Supplies the fallback behaviour of ImageDecoder, the pixel helpers and the decoder tables of the
 * registry. The fallbacks treat a format as opaque: the decode variants call DecodeImage, emptying
 * any transparency or palette output first, so a decoder overrides them only when it has more to
 * give. A registrar fills both tables for its format, with an instance to sniff with and a factory
 * for fresh decoders.
 */
#include "image/codec/imagedecoder.h"

#include <cmath>

#include "absl/base/macros.h"
#include "glog/logging.h"
#include "image/codec/codec_registry.h"
#include "image/codec/image_flags.h"

namespace image_codec {
namespace registry {

// These must not get a run-time initialiser: it could run after registrars in other source files
// and wipe their entries.
ImageDecoder* decoder_vec[kNumImageFormats];
ImageDecoderFactory decoder_factory_vec[kNumImageFormats];

}  // namespace registry

bool ImageDecoder::DecodeImageWithBackgroundSet(const char* data, int size, int64_t max_pixels,
                                                uint8_t red, uint8_t green, uint8_t blue,
                                                image_base::ResizeableImage* image) {
  return DecodeImage(data, size, max_pixels, image);
}

bool ImageDecoder::DecodeImageAndReportOriginalSize(const char* data, int size,
                                                    int64_t max_pixels,
                                                    image_base::ResizeableImage* image,
                                                    int* width, int* height) {
  const bool ok = DecodeImage(data, size, max_pixels, image);
  // The size is read even after a failed decode, so it means something only when the result is
  // true.
  if (width != nullptr && height != nullptr) {
    *width = image->width();
    *height = image->height();
  }
  return ok;
}

bool ImageDecoder::DecodeImageAndGetTransparency(const char* data, int size, int64_t max_pixels,
                                                 image_base::ResizeableImage* image,
                                                 image_base::ResizeableImage* transparency) {
  // Emptied before decoding, so an alpha plane from an earlier image is gone even when the decode
  // fails.
  if (transparency != nullptr) transparency->Clear();
  return DecodeImage(data, size, max_pixels, image);
}

bool ImageDecoder::DecodeImageNoBlending(const char* data, int size, int64_t max_pixels,
                                         image_base::ResizeableImage* image,
                                         image_base::ResizeableImage* transparency) {
  if (transparency != nullptr) transparency->Clear();
  return DecodeImage(data, size, max_pixels, image);
}

bool ImageDecoder::DecodeImageAndGetColorPalette(const char* data, int size, int64_t max_pixels,
                                                 image_base::ResizeableImage* image,
                                                 std::vector<PaletteColor>* palette) {
  if (palette != nullptr) palette->clear();
  return DecodeImage(data, size, max_pixels, image);
}

bool ImageDecoder::ExtractOriginalSize(const char* data, int size, int64_t max_pixels,
                                       int* width, int* height) {
  image_base::RawImage image;
  // On failure *width and *height keep their old values.
  if (!DecodeImage(data, size, max_pixels, &image)) return false;
  *width = image.width();
  *height = image.height();
  return true;
}

uint8_t ImageDecoder::ComputeCustomBackground(const uint8_t* rgba, int width, int height) {
  const int64_t n = int64_t{width} * height;
  if (n <= 0) return 255;
  float alpha_sum = 0;
  float shade_sum = 0;
  for (int64_t i = 0; i < n; ++i) {
    const uint8_t* p = rgba + 4 * i;
    const float a = p[3] / 255.0f;
    alpha_sum += a;
    // The weights add up to 1, so a shade lies between 0 and 1. Multiplying by alpha makes a pixel
    // count as much as it is visible.
    shade_sum += (0.212671f * p[0] + 0.715160f * p[1] + 0.072169f * p[2]) / 255.0f * a;
  }
  // Nearly invisible images get white. The early return also keeps alpha_sum from being zero in
  // the next division.
  if (alpha_sum / n < 0.1f) return 255;
  const float shade = shade_sum / alpha_sum;
  return shade < FLAGS_image_decoder_black_background_cutoff ? 255 : 0;
}

void ImageDecoder::ApplyCustomBackground(const uint8_t* rgba, int width, int height,
                                         uint8_t red, uint8_t green, uint8_t blue,
                                         uint8_t* rgb) {
  const int64_t n = int64_t{width} * height;
  const uint8_t background[3] = {red, green, blue};
  for (int64_t i = 0; i < n; ++i) {
    // With alpha 51, x is 0.2, so a value of 100 over a background of 255 gives 255 * 0.8 + 100 *
    // 0.2 = 224.
    const double x = rgba[4 * i + 3] / 255.0;
    for (int c = 0; c < 3; ++c) {
      // nearbyint rounds half-way cases to even in the default rounding mode.
      rgb[3 * i + c] =
          static_cast<uint8_t>(std::nearbyint(background[c] * (1 - x) + rgba[4 * i + c] * x));
    }
  }
}

void ImageDecoder::CopyRGBChannels(const uint8_t* rgba, int width, int height, uint8_t* rgb) {
  const int64_t n = int64_t{width} * height;
  for (int64_t i = 0; i < n; ++i) {
    rgb[3 * i] = rgba[4 * i];
    rgb[3 * i + 1] = rgba[4 * i + 1];
    rgb[3 * i + 2] = rgba[4 * i + 2];
  }
}

void ImageDecoder::CopyAlphaChannel(const uint8_t* rgba, int width, int height, uint8_t* alpha,
                                    bool* fully_opaque) {
  const int64_t n = int64_t{width} * height;
  *fully_opaque = true;
  // One alpha below 255 clears the flag for good; an image with no pixels counts as opaque.
  for (int64_t i = 0; i < n; ++i) {
    alpha[i] = rgba[4 * i + 3];
    if (alpha[i] != 255) *fully_opaque = false;
  }
}

ImageDecoderRegistrar::ImageDecoderRegistrar(ImageDecoderFactory factory) {
  using registry::decoder_factory_vec;
  using registry::decoder_vec;
  ImageDecoder* decoder = factory();
  CHECK(decoder != nullptr) << "Invalid argument to ImageDecoderRegistrar";
  // As unsigned, a negative type becomes a huge index (-1 turns into 4294967295), so the one
  // CHECK_LT below covers both ends.
  const unsigned idx = static_cast<unsigned>(decoder->type());
  const std::string name = decoder->extension();
  CHECK_LT(idx, ABSL_ARRAYSIZE(decoder_vec)) << name;
  CHECK(decoder_vec[idx] == nullptr) << "Duplicate registration of ImageDecoder=" << name;
  // The table keeps this instance from here on. Sniffing calls on all threads share it, so
  // IsImageType must cope with concurrent use.
  decoder_vec[idx] = decoder;
  decoder_factory_vec[idx] = factory;
}

}  // namespace image_codec
