// Packed 8-bit images with a colourspace: the image form of the codec
// registry and of the feature front end.
//
//   image_base::RawImage image;
//   image.Resize(4, 3, image_base::SimpleImage::COLORSPACE_RGB);  // zeroed
//   image.SetValue(1, 2, 0, 255);
//
// Pixels are interleaved with no row padding: sample c of pixel (x, y) is
// byte channels * (x + y * width) + c. `SimpleImage` only describes pixels;
// `SimpleImageView` wraps caller memory; `RawImage` and `RawImageString` own
// theirs (a heap array, or a std::string). Out-of-bounds access through the
// checked accessors is a programming error and stops the process.
#ifndef IMAGE_BASE_RAWIMAGE_H_
#define IMAGE_BASE_RAWIMAGE_H_

#include <cstdint>
#include <string>

namespace image_base {

class SimpleImage {
 public:
  enum Colorspace {
    COLORSPACE_NONE = 0,
    COLORSPACE_GRAY = 1,
    COLORSPACE_GRAY_ALPHA = 2,
    COLORSPACE_RGB = 3,
    COLORSPACE_RGBA = 4,
    COLORSPACE_ALT3 = 5,
    COLORSPACE_ALT4 = 6,
    COLORSPACE_NUM_ENUMERATION_VALUES = 7,
  };

  SimpleImage() = default;
  SimpleImage(const SimpleImage&) = delete;
  SimpleImage& operator=(const SimpleImage&) = delete;
  virtual ~SimpleImage() = default;

  // Channels of a colourspace; an unknown value stops the process.
  static int NumberOfChannels(Colorspace colorspace);
  // The colourspace with `channels` as its value (0..4); others stop the
  // process.
  static Colorspace ColorspaceFromChannels(int channels);

  int width() const { return width_; }
  int height() const { return height_; }
  int channels() const { return channels_; }
  Colorspace colorspace() const { return colorspace_; }
  const uint8_t* pixels() const { return pixels_; }
  uint8_t* mutable_pixels() { return pixels_; }
  // channels * width * height.
  int64_t NumBytes() const { return int64_t{channels_} * width_ * height_; }

  void SetColorspaceAndChannels(Colorspace colorspace);

  // Pixels present, positive sizes, channels matching the colourspace.
  bool IsValid() const;

  bool CheckBoundsXY(int x, int y) const;
  bool CheckBoundsChannel(int channel) const;
  void CheckBoundsXYDie(int x, int y) const;
  void CheckBoundsChannelDie(int channel) const;

  uint8_t GetValue(int x, int y, int channel) const;
  // Writes nothing when `channel` is outside the image.
  void SetValue(int x, int y, int channel, uint8_t value);
  void GetPixel(int x, int y, int values_length, uint8_t* values) const;
  void SetPixel(int x, int y, int values_length, const uint8_t* values);
  void SetAllPixels(int values_length, const uint8_t* values);
  void SetAllValues(uint8_t value);
  bool SetAllValuesInChannel(int channel, uint8_t value);
  bool CopyChannelFrom(const SimpleImage& source, int channel);
  bool CopyChannelFromTo(const SimpleImage& source, int source_channel, int target_channel);

  // Same colourspace, size and bytes.
  bool Equals(const SimpleImage& other) const;
  std::string DebugString(bool with_values = false) const;

 protected:
  int64_t Offset(int x, int y, int channel) const {
    return int64_t{channels_} * (x + int64_t{y} * width_) + channel;
  }

  int32_t height_ = 0;
  int32_t width_ = 0;
  int32_t channels_ = 0;
  Colorspace colorspace_ = COLORSPACE_NONE;
  uint8_t* pixels_ = nullptr;
};

// Caller memory seen as an image; never frees anything.
class SimpleImageView : public SimpleImage {
 public:
  SimpleImageView(uint8_t* pixels, int width, int height, Colorspace colorspace);
};

// An image that can (re)allocate its own pixels.
class ResizeableImage : public SimpleImage {
 public:
  // (Re)allocates zeroed pixels; keeps them when nothing changes.
  virtual bool Resize(int width, int height, Colorspace colorspace) = 0;
  // Back to empty: sizes 0, COLORSPACE_NONE, no pixels.
  virtual void Clear() = 0;
  // Copies a valid `source`; an invalid one empties this image.
  virtual bool CopyFrom(const SimpleImage& source);
  // Takes over the content of `input_image` and empties it.
  virtual void SetFromImage(ResizeableImage* input_image);
};

// Pixels in an owned heap array.
class RawImage : public ResizeableImage {
 public:
  RawImage() = default;
  ~RawImage() override;

  bool Resize(int width, int height, Colorspace colorspace) override;
  void Clear() override;
  void SetFromImage(ResizeableImage* input_image) override;

  // Adopts `pixels` (allocated with new[]) in every case; false (pixels
  // freed) for negative sizes or a zero size with pixels.
  bool Set(int width, int height, Colorspace colorspace, uint8_t* pixels);
  // Hands the pixel array to the caller (delete[]) and empties the image.
  uint8_t* Release();
};

// Pixels in an owned std::string, which can be swapped in and out without
// copying.
class RawImageString : public ResizeableImage {
 public:
  RawImageString() = default;

  bool Resize(int width, int height, Colorspace colorspace) override;
  void Clear() override;
  void SetFromImage(ResizeableImage* input_image) override;

  // Exchanges *pixels with the image's string; false (nothing changed) when
  // its length is not channels * width * height.
  bool SwapIn(std::string* pixels, int width, int height, Colorspace colorspace);
  // Exchanges the image's string with *pixels, reports the size and
  // colourspace through the non-null pointers, then empties the image.
  void SwapOut(std::string* pixels, int* width, int* height, Colorspace* colorspace);
  void UpdatePixelDataPtr();

 private:
  std::string pixel_string_;
};

}  // namespace image_base

#endif  // IMAGE_BASE_RAWIMAGE_H_
