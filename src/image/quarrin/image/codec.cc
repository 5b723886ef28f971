/*
 * Hands encoded bytes to the shared decoder, with argument checks before it and a test for an
 * empty picture after it.
 */
#include "image/quarrin/image/codec.h"

#include "glog/logging.h"
#include "image/codec/coderutil.h"

namespace quarrin {
namespace image {

bool DecodeGrayOrRGB(const std::string& bytes, image_base::RawImage* image, int max_resolution) {
  CHECK(image);
  CHECK_GE(max_resolution, 1);
  // Drops the result of an earlier call before the decoder can fail.
  image->Clear();
  if (!image_codec::CoderUtil::Decode(bytes.data(), static_cast<int>(bytes.size()), max_resolution, image)) {
    return false;
  }
  return image->height() >= 1 && image->width() >= 1;
}

}  // namespace image
}  // namespace quarrin
