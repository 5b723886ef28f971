/*
 * Fills two tables indexed by format number, one with a shared encoder instance and one with its
 * factory, as registrar objects are constructed.
 */
#include "image/codec/imageencoder.h"

#include "absl/base/macros.h"
#include "glog/logging.h"
#include "image/codec/codec_registry.h"

namespace image_codec {
namespace registry {

// Zero-initialized before constructors run, so a null entry reliably means "not registered",
// whatever the registrar order.
ImageEncoder* encoder_vec[kNumImageFormats];
ImageEncoderFactory encoder_factory_vec[kNumImageFormats];

}  // namespace registry

ImageEncoderRegistrar::ImageEncoderRegistrar(ImageEncoderFactory factory) {
  using registry::encoder_factory_vec;
  using registry::encoder_vec;
  ImageEncoder* encoder = factory();
  CHECK(encoder != nullptr) << "Invalid argument to ImageEncoderRegistrar";
  // A negative type wraps to a large unsigned value, so the single upper-bound check catches it
  // too.
  const unsigned idx = static_cast<unsigned>(encoder->type());
  const std::string name = encoder->extension();
  CHECK_LT(idx, ABSL_ARRAYSIZE(encoder_vec)) << name;
  CHECK(encoder_vec[idx] == nullptr) << "Duplicate registration of ImageEncoder=" << name;
  encoder_vec[idx] = encoder;
  encoder_factory_vec[idx] = factory;
}

}  // namespace image_codec
