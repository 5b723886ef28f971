/*
 * Reads and writes binary pixmaps. One parser serves both the type check and decoding: it consumes
 * the header from the front of a view, so whatever remains must be the pixel data. Decoding then
 * applies the caller's pixel limit, resizes the target and copies. The encoder prints the header
 * and appends the pixels, and the registrars at the end enter both classes in the codec tables
 * during static initialization.
 */
#include "image/codec/ppm.h"

#include <climits>
#include <cstring>

#include "base/stringprintf.h"
#include "re2/re2.h"

namespace image_codec {
namespace {

// The header patterns, built once. Latin-1 matching makes them work byte by
// byte, so comment text in any encoding is skipped.
struct PpmPatterns {
  static RE2::Options ByteOptions() {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return options;
  }
  // The closing line feed is required; an unclosed comment is left in place and makes the next
  // pattern fail.
  RE2 comment{"#[^\n]*\n", ByteOptions()};
  RE2 magic{"P6\\s+", ByteOptions()};
  RE2 size{"(\\d+)\\s+(\\d+)\\s+", ByteOptions()};
  // Takes exactly one whitespace character, because a pixel byte may itself have a whitespace
  // value.
  RE2 max_value{"(\\d+)\\s", ByteOptions()};
};

const PpmPatterns& Patterns() {
  // Built on first use and never deleted, so it stays valid during static initialization and
  // destruction.
  static const PpmPatterns* const patterns = new PpmPatterns;
  return *patterns;
}

void RemoveComments(re2::StringPiece* view) {
  while (RE2::Consume(view, Patterns().comment)) {
  }
}

struct ParsedPpm {
  int width;
  int height;
  // Points into the caller's buffer and is valid only as long as that buffer.
  const char* pixels;
};

bool ParsePpm(const char* data, int size, ParsedPpm* out) {
  if (data == nullptr || size <= 0) return false;
  const PpmPatterns& patterns = Patterns();
  re2::StringPiece view(data, static_cast<size_t>(size));
  RemoveComments(&view);
  if (!RE2::Consume(&view, patterns.magic)) return false;
  RemoveComments(&view);
  int width = 0, height = 0;
  // A number that does not fit an int fails the match.
  if (!RE2::Consume(&view, patterns.size, &width, &height)) return false;
  if (width <= 0 || height <= 0) return false;
  RemoveComments(&view);
  int max_value = 0;
  if (!RE2::Consume(&view, patterns.max_value, &max_value) || max_value != 255) return false;
  const int64_t pixels = int64_t{width} * height;
  // The first test must short-circuit the second: two sides near INT_MAX would overflow even 64
  // bits when tripled. 715827883 x 1 passes the first but triples to 2147483649, above INT_MAX.
  if (pixels > INT_MAX || 3 * pixels > INT_MAX) return false;
  if (static_cast<int64_t>(view.size()) != 3 * pixels) return false;
  out->width = width;
  out->height = height;
  out->pixels = view.data();
  return true;
}

ImageDecoder* NewPpmDecoder() { return new PpmDecoder; }
ImageEncoder* NewPpmEncoder() { return new PpmEncoder; }

}  // namespace

bool PpmDecoder::IsImageType(const char* data, int size) {
  ParsedPpm parsed;
  return ParsePpm(data, size, &parsed);
}

bool PpmDecoder::DecodeImage(const char* data, int size, int64_t max_pixels,
                             image_base::ResizeableImage* image) {
  ParsedPpm parsed;
  if (!ParsePpm(data, size, &parsed)) return false;
  // Tested before Resize, so a refused image leaves the target as it was.
  if (int64_t{parsed.width} * parsed.height > max_pixels) return false;
  if (!image->Resize(parsed.width, parsed.height, image_base::SimpleImage::COLORSPACE_RGB)) {
    return false;
  }
  std::memcpy(image->mutable_pixels(), parsed.pixels, int64_t{3} * parsed.width * parsed.height);
  return true;
}

bool PpmEncoder::EncodeImage(const image_base::SimpleImage* image, std::string* output) {
  if (image->width() <= 0 || image->height() <= 0) return false;
  // Replaces the old contents before the channel count is looked at, so a refused channel count
  // leaves just the header in *output.
  SStringPrintf(output, "P6\n%d %d\n255\n", image->width(), image->height());
  const int64_t pixels = int64_t{image->width()} * image->height();
  const char* src = reinterpret_cast<const char*>(image->pixels());
  if (image->channels() == 3) {
    output->append(src, static_cast<size_t>(3 * pixels));
    return true;
  }
  if (image->channels() == 1) {
    const size_t header = output->size();
    output->resize(header + static_cast<size_t>(3 * pixels));
    char* dst = &(*output)[header];
    // Each gray byte becomes three: 10, 20 is written as 10, 10, 10, 20, 20, 20.
    for (int64_t i = 0; i < pixels; ++i) dst[3 * i] = dst[3 * i + 1] = dst[3 * i + 2] = src[i];
    return true;
  }
  return false;
}

ImageDecoderRegistrar idrPpmDecoder(NewPpmDecoder);
ImageEncoderRegistrar ierPpmEncoder(NewPpmEncoder);

}  // namespace image_codec
