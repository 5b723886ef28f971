// The process-wide tables behind the decoder and encoder registrars, indexed
// by FormatEnum. Zero-initialised before any constructor runs, filled during
// static initialisation, read-only afterwards.
#ifndef IMAGE_CODEC_CODEC_REGISTRY_H_
#define IMAGE_CODEC_CODEC_REGISTRY_H_

#include "image/codec/imagedecoder.h"
#include "image/codec/imageencoder.h"

namespace image_codec {
namespace registry {

// One instance per registered decoder format, kept for sniffing.
extern ImageDecoder* decoder_vec[kNumImageFormats];
extern ImageDecoderFactory decoder_factory_vec[kNumImageFormats];
extern ImageEncoder* encoder_vec[kNumImageFormats];
extern ImageEncoderFactory encoder_factory_vec[kNumImageFormats];

}  // namespace registry
}  // namespace image_codec

#endif  // IMAGE_CODEC_CODEC_REGISTRY_H_
