#include "image/wimage/portable_io/wimage_file_io.h"

#include <climits>
#include <cstdio>

#include "glog/logging.h"
#include "image/wimage/pgm_io.h"
#include "image/wimage/portable_io/wimage_io.h"

namespace {

constexpr std::initializer_list<const char*> kJpegExtensions = {"jpg", "JPG", "jpeg", "JPEG"};

template <int C>
bool ReadJPEG(const std::string& filename, WImageBufferC<uint8_t, C>* image) {
  std::string data;
  if (!WImageFileIO::LoadToString(filename, &data)) return false;
  return WImageIO::DecodeJPEG(data, image);
}

}  // namespace

bool WImageFileIO::LoadToString(const std::string& filename, std::string* output) {
  CHECK(output != nullptr);
  FILE* file = fopen(filename.c_str(), "rb");
  if (file == nullptr) {
    LOG(INFO) << "Unable to open file : " << filename;
    return false;
  }
  long size = -1;
  if (fseek(file, 0, SEEK_END) == 0) size = ftell(file);
  if (size < 0 || fseek(file, 0, SEEK_SET) != 0) {
    LOG(INFO) << "Unable to find the size of : " << filename;
    fclose(file);
    return false;
  }
  // Images are decoded from int-sized buffers; a folder also lands here
  // (its "size" is the largest file offset).
  if (size > INT_MAX) {
    LOG(INFO) << "File too large to read : " << filename;
    fclose(file);
    return false;
  }
  output->resize(static_cast<size_t>(size));
  const size_t got = size == 0 ? 0 : fread(&(*output)[0], 1, output->size(), file);
  if (fclose(file) != 0) return false;
  if (got != output->size()) {
    LOG(INFO) << "Read error reading from : " << filename;
    return false;
  }
  return true;
}

bool WImageFileIO::WriteStringToFile(const std::string& data, const std::string& filename) {
  FILE* file = fopen(filename.c_str(), "wb");
  if (file == nullptr) {
    LOG(INFO) << "Unable to write file : " << filename;
    return false;
  }
  const size_t written = fwrite(data.data(), 1, data.size(), file);
  if (fclose(file) != 0) return false;
  if (written != data.size()) {
    LOG(INFO) << "Write error writing : " << filename;
    return false;
  }
  return true;
}

bool WImageFileIO::ValidateExtension(const std::string& filename,
                                     std::initializer_list<const char*> extensions) {
  const size_t dot = filename.rfind('.');
  const std::string extension = dot == std::string::npos ? "" : filename.substr(dot + 1);
  for (const char* candidate : extensions) {
    if (extension == candidate) return true;
  }
  return false;
}

bool WImageFileIO::ReadImageFromJPEG(const std::string& filename,
                                     WImageBufferC<uint8_t, 1>* image) {
  return ReadJPEG(filename, image);
}

bool WImageFileIO::ReadImageFromJPEG(const std::string& filename,
                                     WImageBufferC<uint8_t, 3>* image) {
  return ReadJPEG(filename, image);
}

bool WImageFileIO::ReadImageFromJPEG(const std::string& filename,
                                     WImageBufferC<uint8_t, 4>* image) {
  return ReadJPEG(filename, image);
}

bool WImageFileIO::WriteImageToJPEG(const WImage<uint8_t>& image, const std::string& filename,
                                    int quality) {
  if (!ValidateExtension(filename, kJpegExtensions)) {
    LOG(INFO) << "Invalid file extension for writing image file " << filename;
    return false;
  }
  std::string data;
  if (!WImageIO::EncodeJPEG(image, quality, &data)) return false;
  return WriteStringToFile(data, filename);
}

bool WImageFileIO::WriteYUV420ToJPEG(const WImageC<uint8_t, 1>& y, const WImageC<uint8_t, 1>& u,
                                     const WImageC<uint8_t, 1>& v, const std::string& filename,
                                     int quality) {
  if (!ValidateExtension(filename, kJpegExtensions)) {
    LOG(INFO) << "Invalid file extension for writing image file " << filename;
    return false;
  }
  std::string data;
  if (!WImageIO::EncodeJPEGYUV420(y, u, v, quality, &data)) return false;
  return WriteStringToFile(data, filename);
}

bool WImageFileIO::ReadImageFromPGM(const std::string& filename,
                                    WImageBufferC<uint8_t, 1>* image) {
  FILE* file = fopen(filename.c_str(), "rb");
  if (file == nullptr) {
    LOG(ERROR) << "Unable to open file : " << filename;
    return false;
  }
  const char* error = image_wimage::DecodePGM(file, image);
  fclose(file);
  if (error != nullptr) {
    LOG(ERROR) << error << " : " << filename;
    return false;
  }
  return true;
}

bool WImageFileIO::WriteImageToPGM(const WImageC<uint8_t, 1>& image,
                                   const std::string& filename) {
  FILE* file = fopen(filename.c_str(), "wb");
  if (file == nullptr) {
    LOG(ERROR) << "Unable to open file : " << filename;
    return false;
  }
  const char* error = image_wimage::EncodePGM(image, file);
  if (fclose(file) != 0) {
    LOG(ERROR) << "Error writing or closing : " << filename;
    return false;
  }
  if (error != nullptr) {
    LOG(ERROR) << error << " : " << filename;
    return false;
  }
  return true;
}
