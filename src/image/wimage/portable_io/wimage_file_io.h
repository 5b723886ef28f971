// Image buffers to and from files: JPEG through WImageIO, and binary PGM
// graymaps. Failures are reported by a false return and logged.
//
//   WImageBufferC<uint8_t, 3> image;
//   if (WImageFileIO::ReadImageFromJPEG("in.jpg", &image))
//     WImageFileIO::WriteImageToJPEG(image, "out.jpg", 90);
#ifndef IMAGE_WIMAGE_PORTABLE_IO_WIMAGE_FILE_IO_H_
#define IMAGE_WIMAGE_PORTABLE_IO_WIMAGE_FILE_IO_H_

#include <initializer_list>
#include <string>

#include "image/wimage/wimage.h"

class WImageFileIO {
 public:
  static bool ReadImageFromJPEG(const std::string& filename, WImageBufferC<uint8_t, 1>* image);
  static bool ReadImageFromJPEG(const std::string& filename, WImageBufferC<uint8_t, 3>* image);
  static bool ReadImageFromJPEG(const std::string& filename, WImageBufferC<uint8_t, 4>* image);

  // The file name must end in .jpg, .JPG, .jpeg or .JPEG.
  static bool WriteImageToJPEG(const WImage<uint8_t>& image, const std::string& filename,
                               int quality);
  static bool WriteYUV420ToJPEG(const WImageC<uint8_t, 1>& y, const WImageC<uint8_t, 1>& u,
                                const WImageC<uint8_t, 1>& v, const std::string& filename,
                                int quality);

  static bool ReadImageFromPGM(const std::string& filename, WImageBufferC<uint8_t, 1>* image);
  static bool WriteImageToPGM(const WImageC<uint8_t, 1>& image, const std::string& filename);

  // Whole file into *output.
  static bool LoadToString(const std::string& filename, std::string* output);
  // `data` into a new or truncated file.
  static bool WriteStringToFile(const std::string& data, const std::string& filename);
  // True when the text after the last "." of `filename` equals one of
  // `extensions` exactly (case included).
  static bool ValidateExtension(const std::string& filename,
                                std::initializer_list<const char*> extensions);
};

#endif  // IMAGE_WIMAGE_PORTABLE_IO_WIMAGE_FILE_IO_H_
