// Feeds arbitrary bytes to format sniffing and the PPM decoder.
#include <cstddef>
#include <cstdint>

#include "gflags/gflags.h"
#include "glog/logging.h"
#include "image/base/rawimage.h"
#include "image/codec/coderutil.h"
#include "image/codec/ppm.h"

// Silences logging below fatal, then puts an input through type sniffing and two decodes, checking
// the size of the first result and discarding the second.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FLAGS_minloglevel = google::GLOG_FATAL;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const int n = static_cast<int>(size);
  image_codec::CoderUtil::ImageType(bytes, n);
  image_base::RawImage image;
  image_codec::FormatEnum format;
  if (image_codec::CoderUtil::Decode(bytes, n, 1 << 22, &image, &format)) {
    // The header "P6\n1 1\n255\n" takes 11 bytes, so the 3 bytes of a 1x1 RGB image pass only when
    // n is at least 14.
    if (!image.IsValid() || image.NumBytes() + 11 > n) __builtin_trap();
  }
  image_base::RawImageString string_image;
  image_codec::PpmDecoder().DecodeImage(bytes, n, 1 << 22, &string_image);
  return 0;
}
