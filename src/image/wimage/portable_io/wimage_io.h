// JPEG coding of image buffers in memory: photos and thumbnails
// (EncodeJPEG/DecodeJPEG) and preview frames (EncodeJPEGYUV420).
//
//   WImageBufferC<uint8_t, 3> photo;
//   if (!WImageIO::DecodeJPEG(bytes, &photo)) { ... }
//   std::string out;
//   WImageIO::EncodeJPEG(photo, 90, &out);
//
// Failures are reported by a false return and logged at ERROR.
#ifndef IMAGE_WIMAGE_PORTABLE_IO_WIMAGE_IO_H_
#define IMAGE_WIMAGE_PORTABLE_IO_WIMAGE_IO_H_

#include <string>

#include "absl/strings/string_view.h"
#include "image/wimage/wimage.h"

class WImageIO {
 public:
  // Encodes a 1-, 3- or 4-channel image (the fourth channel is dropped) as a
  // baseline JFIF file at 300 dpi.
  static bool EncodeJPEG(const WImage<uint8_t>& image, int quality, std::string* output);

  // Encodes a Y plane and U, V planes of exactly half its width and height
  // (equal strides) as a 4:2:0 JPEG.
  static bool EncodeJPEGYUV420(const WImageC<uint8_t, 1>& y, const WImageC<uint8_t, 1>& u,
                               const WImageC<uint8_t, 1>& v, int quality, std::string* output);

  // Reads the size and component count from a JPEG header. `components` may
  // be null.
  static bool DecodeJPEGHeader(absl::string_view jpeg, int* width, int* height, int* components);

  // Decodes into `image`, (re)allocated to the picture's size; an existing
  // pixel array is reused when it is large enough. False for bytes that are
  // not a complete JPEG, or a picture above the size limits.
  static bool DecodeJPEG(absl::string_view jpeg, WImageBufferC<uint8_t, 1>* image);
  static bool DecodeJPEG(absl::string_view jpeg, WImageBufferC<uint8_t, 3>* image);
  static bool DecodeJPEG(absl::string_view jpeg, WImageBufferC<uint8_t, 4>* image);
};

#endif  // IMAGE_WIMAGE_PORTABLE_IO_WIMAGE_IO_H_
