/*
 * Fills, checks, compares and prints the decoding parameters of a video track. Setting values
 * never validates them; IsValidConfig is the separate step that judges sizes, codec, pixel format
 * and visible area, so a caller should ask it before relying on values that came from a file. Area
 * and edge sums are computed in 64 bits because the 32-bit inputs can be extreme.
 */
#include "media/base/video_decoder_config.h"

#include <limits>
#include <sstream>
#include <utility>

namespace media {
namespace {

constexpr int32_t kMaxDimension = 32767;
// 2^28 pixels. The dimension limit alone would allow about four times as many: 16384x16384 just
// fits, while 32767x32767 does not.
constexpr int64_t kMaxCanvas = 1 << 28;

// Both sides must be positive and within kMaxDimension, and their product within kMaxCanvas;
// 32767x8192 passes and 32767x8193 fails on the product.
bool IsValidSize(const VideoDecoderConfig::Size& size) {
  return size.width > 0 && size.height > 0 && size.width <= kMaxDimension &&
         size.height <= kMaxDimension &&
         static_cast<int64_t>(size.width) * size.height <= kMaxCanvas;
}

}  // namespace

int32_t VideoDecoderConfig::Size::GetArea() const {
  const int64_t area = static_cast<int64_t>(width) * height;
  // Saturates instead of wrapping: 65536x65536 is 2^32, which 32 bits would turn into 0, and is
  // reported as INT32_MAX.
  if (area > std::numeric_limits<int32_t>::max() || area < std::numeric_limits<int32_t>::min()) {
    return std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(area);
}

VideoDecoderConfig::VideoDecoderConfig() = default;

VideoDecoderConfig::VideoDecoderConfig(VideoCodec codec, VideoCodecProfile profile,
                                       VideoPixelFormat format, ColorSpace color_space,
                                       const Size& coded_size, const Rect& visible_rect,
                                       const Size& natural_size,
                                       const std::vector<uint8_t>& extra_data,
                                       const EncryptionScheme& encryption_scheme,
                                       SphericalMetadata spherical_metadata) {
  Initialize(codec, profile, format, color_space, coded_size, visible_rect, natural_size,
             extra_data, encryption_scheme, std::move(spherical_metadata));
}

VideoDecoderConfig::~VideoDecoderConfig() = default;

// Replaces every field, so nothing of an earlier configuration survives. The spherical metadata is
// taken by value and moved, which lets a caller hand over its payload without a copy.
void VideoDecoderConfig::Initialize(VideoCodec codec, VideoCodecProfile profile,
                                    VideoPixelFormat format, ColorSpace color_space,
                                    const Size& coded_size, const Rect& visible_rect,
                                    const Size& natural_size,
                                    const std::vector<uint8_t>& extra_data,
                                    const EncryptionScheme& encryption_scheme,
                                    SphericalMetadata spherical_metadata) {
  codec_ = codec;
  profile_ = profile;
  format_ = format;
  color_space_ = color_space;
  coded_size_ = coded_size;
  visible_rect_ = visible_rect;
  natural_size_ = natural_size;
  extra_data_ = extra_data;
  encryption_scheme_ = encryption_scheme;
  spherical_metadata_ = std::move(spherical_metadata);
}

// The visible rectangle must lie inside the coded size: 1920x1080 at 0,0 is accepted within
// 1920x1088, since 1080 <= 1088. The profile is not examined, so an unknown profile does not make
// a configuration invalid.
bool VideoDecoderConfig::IsValidConfig() const {
  // Sums are taken in 64 bits: the rectangle comes from the file.
  const int64_t right = static_cast<int64_t>(visible_rect_.x) + visible_rect_.width;
  const int64_t bottom = static_cast<int64_t>(visible_rect_.y) + visible_rect_.height;
  return codec_ != VIDEO_CODEC_UNKNOWN && IsValidSize(natural_size_) &&
         format_ > PIXEL_FORMAT_UNKNOWN && format_ <= PIXEL_FORMAT_MAX &&
         IsValidSize(coded_size_) && visible_rect_.x >= 0 && visible_rect_.y >= 0 &&
         right <= coded_size_.width && bottom <= coded_size_.height &&
         (visible_rect_.width > 0 || visible_rect_.height > 0);
}

// Compares stored values without asking whether they are valid, so two default-built
// configurations have equal codecs, sizes and extra data.
bool VideoDecoderConfig::Matches(const VideoDecoderConfig& config) const {
  return codec_ == config.codec_ && format_ == config.format_ && profile_ == config.profile_ &&
         coded_size_ == config.coded_size_ && visible_rect_ == config.visible_rect_ &&
         natural_size_ == config.natural_size_ && extra_data_ == config.extra_data_ &&
         encryption_scheme_.Matches(config.encryption_scheme_);
}

// The pixel format is printed as its number, and extra data and encryption only as true or false,
// so two configurations that differ there can print alike.
std::string VideoDecoderConfig::AsHumanReadableString() const {
  std::ostringstream s;
  s << "codec: " << GetCodecName(codec_) << " format: " << static_cast<int>(format_)
    << " profile: " << GetProfileName(profile_) << " coded size: [" << coded_size_.width << ","
    << coded_size_.height << "]"
    << " visible rect: [" << visible_rect_.x << "," << visible_rect_.y << ","
    << visible_rect_.width << "," << visible_rect_.height << "]"
    << " natural size: [" << natural_size_.width << "," << natural_size_.height << "]"
    << " has extra data? " << (extra_data_.empty() ? "false" : "true")
    << " encrypted? " << (is_encrypted() ? "true" : "false");
  return s.str();
}

}  // namespace media
