// The decoding parameters of one video track, as the container describes them,
// including the track's spherical-video metadata (the version-1 XML or the
// version-2 `sv3d` box body, with the stereo mode of `st3d`).
#ifndef MEDIA_BASE_VIDEO_DECODER_CONFIG_H_
#define MEDIA_BASE_VIDEO_DECODER_CONFIG_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "media/base/encryption_scheme.h"
#include "media/base/video_codecs.h"
#include "media/base/video_types.h"

namespace media {

// Holds its values by copy and has no link to the container they came from. A default-built object
// has an unknown codec and fails IsValidConfig, so it can stand for "no configuration" until
// Initialize or an assignment fills it.
class VideoDecoderConfig {
 public:
  // A width and height in pixels, signed because the values are taken as given; negative and zero
  // sizes can be stored and are refused by IsValidConfig.
  struct Size {
    Size() = default;
    Size(int32_t width, int32_t height) : width(width), height(height) {}
    // width × height, or INT32_MAX when the product does not fit.
    int32_t GetArea() const;
    bool operator==(const Size& o) const { return width == o.width && height == o.height; }
    bool operator!=(const Size& o) const { return !(*this == o); }

    int32_t width = 0;
    int32_t height = 0;
  };

  // Position and extent, not two corners: the right edge is x + width, and that sum can leave 32
  // bits, so widen it before adding.
  struct Rect {
    Rect() = default;
    Rect(int32_t x, int32_t y, int32_t width, int32_t height)
        : x(x), y(y), width(width), height(height) {}
    // Compares fields, so two empty rectangles at different positions are unequal.
    bool operator==(const Rect& o) const {
      return x == o.x && y == o.y && width == o.width && height == o.height;
    }
    bool operator!=(const Rect& o) const { return !(*this == o); }

    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
  };

  // `type` tells how `payload` is to be read, so the two must be set together.
  struct SphericalMetadata {
    enum Type : int32_t { NONE = 0, V1_XML = 1, V2_BOX = 2 };

    SphericalMetadata() = default;
    // Leaves stereo_mode at 0; a caller that knows the stereo layout has to set it afterwards.
    SphericalMetadata(Type type, std::vector<uint8_t> payload)
        : type(type), payload(std::move(payload)) {}

    Type type = NONE;
    // The st3d byte plus one (1 mono, 2 top-bottom, 3 left-right); 0 when the
    // file gives none.
    int32_t stereo_mode = 0;
    // Raw bytes in the form named by `type`; nothing in this class parses them.
    std::vector<uint8_t> payload;
  };

  VideoDecoderConfig();
  // Same as default construction followed by Initialize, and equally without validation.
  VideoDecoderConfig(VideoCodec codec, VideoCodecProfile profile, VideoPixelFormat format,
                     ColorSpace color_space, const Size& coded_size, const Rect& visible_rect,
                     const Size& natural_size, const std::vector<uint8_t>& extra_data,
                     const EncryptionScheme& encryption_scheme,
                     SphericalMetadata spherical_metadata);
  // Declaring the copies and the destructor keeps the compiler from adding move operations. A
  // std::move of a configuration therefore still copies its vectors.
  VideoDecoderConfig(const VideoDecoderConfig&) = default;
  VideoDecoderConfig& operator=(const VideoDecoderConfig&) = default;
  ~VideoDecoderConfig();

  // May be called again on a configuration in use: references obtained earlier from the accessors
  // then show the new values, and pointers into extra_data() may dangle.
  void Initialize(VideoCodec codec, VideoCodecProfile profile, VideoPixelFormat format,
                  ColorSpace color_space, const Size& coded_size, const Rect& visible_rect,
                  const Size& natural_size, const std::vector<uint8_t>& extra_data,
                  const EncryptionScheme& encryption_scheme,
                  SphericalMetadata spherical_metadata);

  // Must be asked explicitly; no constructor or setter calls it.
  bool IsValidConfig() const;
  // Colour space and spherical metadata take no part in the comparison.
  bool Matches(const VideoDecoderConfig& config) const;
  // For logs and messages, not for parsing back: it leaves out the colour space and spherical
  // metadata and shortens extra data to a yes or no.
  std::string AsHumanReadableString() const;

  VideoCodec codec() const { return codec_; }
  VideoCodecProfile profile() const { return profile_; }
  VideoPixelFormat format() const { return format_; }
  ColorSpace color_space() const { return color_space_; }
  // This and the other accessors that return references point into the object, so they must not
  // outlive it.
  const Size& coded_size() const { return coded_size_; }
  const Rect& visible_rect() const { return visible_rect_; }
  const Size& natural_size() const { return natural_size_; }
  const std::vector<uint8_t>& extra_data() const { return extra_data_; }
  const EncryptionScheme& encryption_scheme() const { return encryption_scheme_; }
  // Follows the encryption scheme alone; there is no separate flag that could disagree with it.
  bool is_encrypted() const { return encryption_scheme_.is_encrypted(); }
  const SphericalMetadata& spherical_metadata() const { return spherical_metadata_; }

 private:
  VideoCodec codec_ = VIDEO_CODEC_UNKNOWN;
  VideoCodecProfile profile_ = VIDEO_CODEC_PROFILE_UNKNOWN;
  VideoPixelFormat format_ = PIXEL_FORMAT_UNKNOWN;
  // Carried along only: it affects neither validity nor Matches.
  ColorSpace color_space_ = 0;
  Size coded_size_;
  Rect visible_rect_;
  Size natural_size_;
  std::vector<uint8_t> extra_data_;
  EncryptionScheme encryption_scheme_;
  SphericalMetadata spherical_metadata_;
};

}  // namespace media

#endif  // MEDIA_BASE_VIDEO_DECODER_CONFIG_H_
