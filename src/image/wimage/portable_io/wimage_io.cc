#include "image/wimage/portable_io/wimage_io.h"

#include <climits>

#include "glog/logging.h"
#include "image/codec/image_flags.h"
#include "image/wimage/portable_io/jpeg_mem.h"

namespace {

template <int C>
bool DecodeJPEGInto(absl::string_view jpeg, WImageBufferC<uint8_t, C>* image) {
  CHECK(image != nullptr);
  if (jpeg.size() > static_cast<size_t>(INT_MAX)) {
    LOG(ERROR) << "JPEG data of " << jpeg.size() << " bytes is too large";
    return false;
  }
  const int size = static_cast<int>(jpeg.size());
  int width = 0, height = 0, components = 0;
  if (!JPEGMem::GetImageSize(jpeg.data(), size, &width, &height, &components)) return false;
  if (int64_t{width} * height > FLAGS_maximum_image_size) {
    LOG(ERROR) << "JPEG image of " << width << "x" << height
               << " exceeds the maximum image size of " << FLAGS_maximum_image_size << " pixels";
    return false;
  }
  if (!image->TryAllocate(width, height)) {
    LOG(ERROR) << "Cannot allocate a " << width << "x" << height << "x" << C << " image";
    return false;
  }
  int decoded_width = 0, decoded_height = 0;
  uint8_t* pixels =
      JPEGMem::Uncompress(jpeg.data(), size, 1, C, &decoded_width, &decoded_height,
                          image->WidthStep(), nullptr, image->ImageData());
  return pixels != nullptr;
}

}  // namespace

bool WImageIO::EncodeJPEG(const WImage<uint8_t>& image, int quality, std::string* output) {
  if (image.IsNull()) {
    LOG(ERROR) << "Cannot encode an image without a header";
    return false;
  }
  JPEGMem::Format format;
  switch (image.Channels()) {
    case 1:
      format = JPEGMem::FORMAT_GRAYSCALE;
      break;
    case 3:
      format = JPEGMem::FORMAT_RGB;
      break;
    case 4:
      format = JPEGMem::FORMAT_RGBA;
      break;
    default:
      LOG(ERROR) << "JPEGMem doesn't support " << image.Channels() << "-channel images";
      return false;
  }
  return JPEGMem::Compress(image.ImageData(), image.Width(), image.Height(), image.WidthStep(),
                           format, quality, false, std::string(), output);
}

bool WImageIO::EncodeJPEGYUV420(const WImageC<uint8_t, 1>& y, const WImageC<uint8_t, 1>& u,
                                const WImageC<uint8_t, 1>& v, int quality,
                                std::string* output) {
  if (y.Width() != 2 * u.Width() || y.Height() != 2 * u.Height() ||
      y.Width() != 2 * v.Width() || y.Height() != 2 * v.Height()) {
    LOG(ERROR) << "Luma image must be 2X size of chroma images";
    return false;
  }
  if (u.WidthStep() != v.WidthStep()) {
    LOG(ERROR) << "Chroma image strides must be equal";
    return false;
  }
  return JPEGMem::CompressYUV420(y.ImageData(), y.Width(), y.Height(), y.WidthStep(),
                                 u.ImageData(), v.ImageData(), u.WidthStep(), quality, output);
}

bool WImageIO::DecodeJPEGHeader(absl::string_view jpeg, int* width, int* height,
                                int* components) {
  int local_components = 0;
  if (components == nullptr) components = &local_components;
  if (jpeg.size() > static_cast<size_t>(INT_MAX)) return false;
  return JPEGMem::GetImageSize(jpeg.data(), static_cast<int>(jpeg.size()), width, height,
                               components);
}

bool WImageIO::DecodeJPEG(absl::string_view jpeg, WImageBufferC<uint8_t, 1>* image) {
  return DecodeJPEGInto(jpeg, image);
}

bool WImageIO::DecodeJPEG(absl::string_view jpeg, WImageBufferC<uint8_t, 3>* image) {
  return DecodeJPEGInto(jpeg, image);
}

bool WImageIO::DecodeJPEG(absl::string_view jpeg, WImageBufferC<uint8_t, 4>* image) {
  return DecodeJPEGInto(jpeg, image);
}
