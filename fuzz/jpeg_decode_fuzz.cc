// Feeds arbitrary bytes to the in-memory JPEG decoder at every scale and
// component count, and to the image front end.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "gflags/gflags.h"
#include "glog/logging.h"
#include "image/codec/image_flags.h"
#include "image/wimage/portable_io/jpeg_mem.h"
#include "image/wimage/portable_io/wimage_io.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FLAGS_minloglevel = google::GLOG_FATAL;
  // Keeps each input's allocations small enough for the fuzzer's memory limit.
  FLAGS_maximum_image_size = 4 << 20;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 20)) return 0;
  // The first byte picks the scale and components; the rest is the file.
  static const int kRatios[4] = {1, 2, 4, 8};
  static const int kComponents[3] = {1, 3, 4};
  const int ratio = kRatios[data[0] & 3];
  const int components = kComponents[(data[0] >> 2) % 3];
  const int stride_pad = (data[0] >> 4) & 7;
  const uint8_t* jpeg = data + 1;
  const int jpeg_size = static_cast<int>(size - 1);

  int width = 0, height = 0, file_components = 0;
  JPEGMem::GetImageSize(jpeg, jpeg_size, &width, &height, &file_components);

  int out_width = 0, out_height = 0;
  int64_t warnings = 0;
  std::unique_ptr<uint8_t[]> pixels(JPEGMem::Uncompress(
      jpeg, jpeg_size, ratio, components, &out_width, &out_height, 0, &warnings, nullptr));
  if (pixels != nullptr) {
    // Touch the last byte: the array must really hold the picture.
    volatile uint8_t last = pixels[size_t{1} * out_width * out_height * components - 1];
    (void)last;
  }

  // Into a caller buffer with a padded stride.
  if (width > 0 && height > 0 && int64_t{width} * height <= FLAGS_maximum_image_size) {
    const int stride = width * components + stride_pad;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size_t{1} * stride * height]);
    JPEGMem::Uncompress(jpeg, jpeg_size, 1, components, &out_width, &out_height, stride, nullptr,
                        buffer.get());
  }

  WImageBufferC<uint8_t, 3> image;
  WImageIO::DecodeJPEG(absl::string_view(reinterpret_cast<const char*>(jpeg), jpeg_size), &image);
  return 0;
}
