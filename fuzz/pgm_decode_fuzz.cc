// Feeds arbitrary bytes to the PGM header parser and the PGM file decoder.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "gflags/gflags.h"
#include "glog/logging.h"
#include "image/codec/image_flags.h"
#include "image/wimage/pgm_io.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FLAGS_minloglevel = google::GLOG_FATAL;
  FLAGS_maximum_image_size = 4 << 20;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  int width = 0, height = 0, max_value = 0;
  const char* pixels = image_wimage::DecodePGMHeader(text.c_str(), &width, &height, &max_value);
  if (pixels != nullptr && (pixels < text.c_str() || pixels > text.c_str() + text.size())) {
    __builtin_trap();  // the pixels must start inside the text
  }

  if (size == 0) return 0;
  FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (file == nullptr) return 0;
  WImageBufferC<uint8_t, 1> image;
  image_wimage::DecodePGM(file, &image);
  fclose(file);
  return 0;
}
