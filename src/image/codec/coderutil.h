// Format sniffing, decoding and encoding through the codec registry.
//
//   image_base::RawImage image;
//   image_codec::FormatEnum format;
//   if (CoderUtil::Decode(bytes.data(), bytes.size(), max_pixels, &image, &format)) ...
//
// Decoders and encoders made here are deleted before each call returns. Safe
// to call from any thread once start-up registration is over.
#ifndef IMAGE_CODEC_CODERUTIL_H_
#define IMAGE_CODEC_CODERUTIL_H_

#include <cstdint>
#include <string>

#include "absl/strings/string_view.h"
#include "image/base/rawimage.h"
#include "image/codec/image_format.h"
#include "image/codec/imagedecoder.h"
#include "image/codec/imageencoder.h"

namespace image_codec {

class CoderUtil {
 public:
  // The format of the first registered decoder (in FormatEnum order) that
  // recognises `data`, or IMAGE_FORMAT_UNKNOWN.
  static FormatEnum ImageType(const char* data, int size);
  static FormatEnum ImageType(absl::string_view data);

  // A new decoder for the sniffed format when it also verifies the data;
  // otherwise null (and format IMAGE_FORMAT_UNKNOWN). The caller deletes it.
  static ImageDecoder* InstantiateDecoder(const char* data, int size,
                                          FormatEnum* format = nullptr);
  // A new codec object of a registered format, or null.
  static ImageDecoder* NewDecoder(FormatEnum format);
  static ImageEncoder* NewEncoder(FormatEnum format);
  static bool ImageVerifiesAs(FormatEnum format, const char* data, int size);

  // Sniffs and decodes; false for unknown or undecodable data, or more than
  // `max_pixels` pixels. `format` (optional) receives the sniffed format.
  static bool Decode(const char* data, int size, int64_t max_pixels,
                     image_base::ResizeableImage* result, FormatEnum* format = nullptr);
  static bool Decode(absl::string_view data, int64_t max_pixels,
                     image_base::ResizeableImage* result, FormatEnum* format = nullptr);
  static bool DecodeWithBackgroundSet(const char* data, int size, int64_t max_pixels,
                                      uint8_t red, uint8_t green, uint8_t blue,
                                      image_base::ResizeableImage* result,
                                      FormatEnum* format = nullptr);
  static bool DecodeAndGetTransparency(const char* data, int size, int64_t max_pixels,
                                       image_base::ResizeableImage* result,
                                       image_base::ResizeableImage* transparency,
                                       FormatEnum* format = nullptr);
  static bool DecodeImageNoBlending(const char* data, int size, int64_t max_pixels,
                                    image_base::ResizeableImage* result,
                                    image_base::ResizeableImage* transparency,
                                    FormatEnum* format = nullptr);
  static bool ExtractRawMetadata(const char* data, int size, std::string* raw_metadata);
  // The picture's size, within the maximum_image_size flag.
  static bool ExtractOriginalSize(const char* data, int size, int* width, int* height);

  // Decode with the maximum_image_size flag as the pixel limit.
  static bool ReadImageString(absl::string_view bytes, image_base::ResizeableImage* image);

  // Reads the whole file and decodes it within the maximum_image_size flag;
  // false when the file cannot be read or decoded.
  static bool ReadImageFile(const std::string& filename, image_base::ResizeableImage* image);
  // ReadImageFile, stopping the process on failure.
  static void ReadImageFileOrDie(const std::string& filename,
                                 image_base::ResizeableImage* image);
  // Encodes `image` in `format` and writes the file, stopping the process on
  // any failure.
  static void WriteImageFileOrDie(const image_base::SimpleImage& image, FormatEnum format,
                                  const std::string& filename);

  // The format whose registered decoder's extension is exactly `name`
  // ("PPM"), or IMAGE_FORMAT_UNKNOWN.
  static FormatEnum ByName(absl::string_view name);
};

}  // namespace image_codec

#endif  // IMAGE_CODEC_CODERUTIL_H_
