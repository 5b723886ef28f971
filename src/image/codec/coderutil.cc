/*
 * Turns image bytes into pixels by finding the registered decoder that recognises them, making a
 * fresh decoder of that format, verifying the data with it and then calling one decode method. The
 * Decode variants and the Extract methods share this path through WithDecoder and differ in the
 * ImageDecoder method they call. Files are read whole and then join the same path, while writing
 * goes through an encoder made by its factory. The registry tables are only read here, so they
 * must be filled before the first call.
 */
#include "image/codec/coderutil.h"

#include <climits>
#include <memory>

#include "glog/logging.h"
#include "image/codec/codec_registry.h"
#include "image/codec/image_flags.h"
#include "util/task/status.h"
#include "vr/pelton/common/file_util.h"

namespace image_codec {
namespace {

using registry::decoder_factory_vec;
using registry::decoder_vec;
using registry::encoder_factory_vec;

// IMAGE_FORMAT_UNKNOWN (0) passes this test, so a caller must still look at its table slot for
// null.
bool InRange(FormatEnum format) { return format >= 0 && format < kNumImageFormats; }

// Outside bytes longer than an int can count are not an image we decode.
int ClampedSize(absl::string_view data) {
  // A bare cast would wrap: 2^32 + 5 bytes would be passed on as 5 and sniffed as a tiny image.
  // Decoders get -1 instead and must turn a negative size down.
  return data.size() > static_cast<size_t>(INT_MAX) ? -1 : static_cast<int>(data.size());
}

// Runs `decode` on a decoder for the sniffed format; false when none fits.
template <typename Decode>
bool WithDecoder(const char* data, int size, FormatEnum* format, Decode decode) {
  // InstantiateDecoder writes *format before decode runs, so a failing decode still leaves the
  // sniffed format there, while data that is unrecognised or unverified leaves
  // IMAGE_FORMAT_UNKNOWN.
  std::unique_ptr<ImageDecoder> decoder(CoderUtil::InstantiateDecoder(data, size, format));
  return decoder != nullptr && decode(decoder.get());
}

}  // namespace

FormatEnum CoderUtil::ImageType(const char* data, int size) {
  for (int i = 0; i < kNumImageFormats; ++i) {
    ImageDecoder* decoder = decoder_vec[i];
    if (decoder == nullptr || !decoder->IsImageType(data, size)) continue;
    const FormatEnum type = decoder->type();
    // TIF (4) is tried before CRAW (9), so data that both recognise would stop here as TIF. The
    // CRAW decoder, when registered, is asked too and wins if it agrees.
    if (type == IMAGE_FORMAT_TIF && decoder_vec[IMAGE_FORMAT_CRAW] != nullptr) {
      return decoder_vec[IMAGE_FORMAT_CRAW]->IsImageType(data, size) ? IMAGE_FORMAT_CRAW
                                                                     : IMAGE_FORMAT_TIF;
    }
    return type;
  }
  return IMAGE_FORMAT_UNKNOWN;
}

FormatEnum CoderUtil::ImageType(absl::string_view data) {
  return ImageType(data.data(), ClampedSize(data));
}

ImageDecoder* CoderUtil::InstantiateDecoder(const char* data, int size, FormatEnum* format) {
  FormatEnum type = ImageType(data, size);
  ImageDecoder* decoder = NewDecoder(type);
  // Recognised data can still be unfit to decode. A decoder that fails verification is deleted
  // here, since the caller gets null and could not free it.
  if (decoder != nullptr && !decoder->VerifyImage(data, size)) {
    delete decoder;
    decoder = nullptr;
  }
  if (decoder == nullptr) type = IMAGE_FORMAT_UNKNOWN;
  if (format != nullptr) *format = type;
  return decoder;
}

ImageDecoder* CoderUtil::NewDecoder(FormatEnum format) {
  // The range test has to come first, because it guards the table index.
  if (!InRange(format) || decoder_factory_vec[format] == nullptr) return nullptr;
  return decoder_factory_vec[format]();
}

ImageEncoder* CoderUtil::NewEncoder(FormatEnum format) {
  if (!InRange(format) || encoder_factory_vec[format] == nullptr) return nullptr;
  return encoder_factory_vec[format]();
}

bool CoderUtil::ImageVerifiesAs(FormatEnum format, const char* data, int size) {
  // No sniffing here: the data is tested against the given format even when another decoder would
  // claim it first.
  std::unique_ptr<ImageDecoder> decoder(NewDecoder(format));
  return decoder != nullptr && decoder->VerifyImage(data, size);
}

bool CoderUtil::Decode(const char* data, int size, int64_t max_pixels,
                       image_base::ResizeableImage* result, FormatEnum* format) {
  CHECK(result != nullptr);
  return WithDecoder(data, size, format, [&](ImageDecoder* decoder) {
    return decoder->DecodeImage(data, size, max_pixels, result);
  });
}

bool CoderUtil::Decode(absl::string_view data, int64_t max_pixels,
                       image_base::ResizeableImage* result, FormatEnum* format) {
  return Decode(data.data(), ClampedSize(data), max_pixels, result, format);
}

bool CoderUtil::DecodeWithBackgroundSet(const char* data, int size, int64_t max_pixels,
                                        uint8_t red, uint8_t green, uint8_t blue,
                                        image_base::ResizeableImage* result,
                                        FormatEnum* format) {
  CHECK(result != nullptr);
  return WithDecoder(data, size, format, [&](ImageDecoder* decoder) {
    return decoder->DecodeImageWithBackgroundSet(data, size, max_pixels, red, green, blue, result);
  });
}

bool CoderUtil::DecodeAndGetTransparency(const char* data, int size, int64_t max_pixels,
                                         image_base::ResizeableImage* result,
                                         image_base::ResizeableImage* transparency,
                                         FormatEnum* format) {
  CHECK(result != nullptr);
  return WithDecoder(data, size, format, [&](ImageDecoder* decoder) {
    return decoder->DecodeImageAndGetTransparency(data, size, max_pixels, result, transparency);
  });
}

bool CoderUtil::DecodeImageNoBlending(const char* data, int size, int64_t max_pixels,
                                      image_base::ResizeableImage* result,
                                      image_base::ResizeableImage* transparency,
                                      FormatEnum* format) {
  CHECK(result != nullptr);
  return WithDecoder(data, size, format, [&](ImageDecoder* decoder) {
    return decoder->DecodeImageNoBlending(data, size, max_pixels, result, transparency);
  });
}

bool CoderUtil::ExtractRawMetadata(const char* data, int size, std::string* raw_metadata) {
  CHECK(raw_metadata != nullptr);
  return WithDecoder(data, size, nullptr, [&](ImageDecoder* decoder) {
    return decoder->ExtractRawMetadata(data, size, raw_metadata);
  });
}

bool CoderUtil::ExtractOriginalSize(const char* data, int size, int* width, int* height) {
  return WithDecoder(data, size, nullptr, [&](ImageDecoder* decoder) {
    // The base ExtractOriginalSize decodes the whole picture, so with it a picture above the
    // flag's pixel count gives false, not its size.
    return decoder->ExtractOriginalSize(data, size, FLAGS_maximum_image_size, width, height);
  });
}

bool CoderUtil::ReadImageString(absl::string_view bytes, image_base::ResizeableImage* image) {
  return Decode(bytes, FLAGS_maximum_image_size, image);
}

bool CoderUtil::ReadImageFile(const std::string& filename, image_base::ResizeableImage* image) {
  // Checked before the read, so that the message can name the file.
  CHECK(image != nullptr) << "Need non-nullptr image to fill for file " << filename;
  std::string contents;
  if (!file::GetContents(filename, &contents, file::Defaults()).ok()) return false;
  return Decode(contents, FLAGS_maximum_image_size, image);
}

void CoderUtil::ReadImageFileOrDie(const std::string& filename,
                                   image_base::ResizeableImage* image) {
  CHECK(ReadImageFile(filename, image));
}

void CoderUtil::WriteImageFileOrDie(const image_base::SimpleImage& image, FormatEnum format,
                                    const std::string& filename) {
  std::unique_ptr<ImageEncoder> encoder(NewEncoder(format));
  std::string encoded_image;
  if (encoder == nullptr) {
    // Uses the wording of the CHECK below, so a format without an encoder stops the process with
    // the same text as a failed encode.
    LOG(FATAL) << "Check failed: encoder->EncodeImage(&image, &encoded_image) ";
  }
  CHECK(encoder->EncodeImage(&image, &encoded_image));
  CHECK_EQ(::util::OkStatus(), (file::SetContents(filename, encoded_image, file::Defaults())));
}

FormatEnum CoderUtil::ByName(absl::string_view name) {
  for (int i = 0; i < kNumImageFormats; ++i) {
    if (decoder_vec[i] != nullptr && decoder_vec[i]->extension() == name) {
      return decoder_vec[i]->type();
    }
  }
  return IMAGE_FORMAT_UNKNOWN;
}

}  // namespace image_codec
