/*
 * Implements packed 8-bit images on one shared description: size, colourspace, channel count and a
 * pixel pointer. The accessors, channel copies and comparison in the base class work on that state
 * alone, so whatever replaces a buffer must update the pointer, the sizes and the channel count
 * together. RawImage keeps a new[] array, while RawImageString points pixels_ into its string and
 * refreshes the pointer after the string changes. SetFromImage hands the buffer over between two
 * valid images of the same concrete type and otherwise goes through CopyFrom, which sizes the
 * target with Resize and then copies the bytes.
 */
#include "image/base/rawimage.h"

#include <cstring>
#include <new>
#include <typeinfo>
#include <utility>

#include "base/stringprintf.h"
#include "glog/logging.h"

namespace image_base {

// The enumerator's value is not always the channel count: COLORSPACE_ALT3 is 5 but has 3 channels.
int SimpleImage::NumberOfChannels(Colorspace colorspace) {
  switch (colorspace) {
    case COLORSPACE_NONE:
      return 0;
    case COLORSPACE_GRAY:
      return 1;
    case COLORSPACE_GRAY_ALPHA:
      return 2;
    case COLORSPACE_RGB:
    case COLORSPACE_ALT3:
      return 3;
    case COLORSPACE_RGBA:
    case COLORSPACE_ALT4:
      return 4;
    default:
      LOG(FATAL) << "Invalid colorspace value: " << static_cast<int>(colorspace);
  }
  return 0;
}

// The cast works because the first five enumerators equal their channel counts, so 3 gives
// COLORSPACE_RGB. COLORSPACE_ALT3 and COLORSPACE_ALT4 cannot be reached this way.
SimpleImage::Colorspace SimpleImage::ColorspaceFromChannels(int channels) {
  if (channels < 0 || channels > 4) LOG(FATAL) << "Invalid number of channels: " << channels;
  return static_cast<Colorspace>(channels);
}

// Keeps colorspace_ and channels_ in step but leaves pixels_ alone. Offset and NumBytes use the
// new count at once, so a caller changing it must also provide a buffer of matching size.
void SimpleImage::SetColorspaceAndChannels(Colorspace colorspace) {
  CHECK_GE(colorspace, COLORSPACE_NONE);
  CHECK_LT(colorspace, COLORSPACE_NUM_ENUMERATION_VALUES);
  colorspace_ = colorspace;
  channels_ = NumberOfChannels(colorspace);
}

// Tests the pointer apart from the sizes because RawImage::Set accepts sizes with null pixels. The
// real length of the buffer is not known here.
bool SimpleImage::IsValid() const {
  return pixels_ != nullptr && width_ > 0 && height_ > 0 && channels_ > 0 &&
         channels_ == NumberOfChannels(colorspace_);
}

bool SimpleImage::CheckBoundsXY(int x, int y) const {
  if (x < 0 || x >= width()) {
    VLOG(1) << StringPrintf("x is outside of the image (%d out of [0, %d])", x, width() - 1);
    return false;
  }
  if (y < 0 || y >= height()) {
    VLOG(1) << StringPrintf("y is outside of the image (%d out of [0, %d])", y, height() - 1);
    return false;
  }
  return true;
}

bool SimpleImage::CheckBoundsChannel(int channel) const {
  if (channel < 0 || channel >= channels()) {
    VLOG(1) << StringPrintf("Invalid channel (%d out of [0, %d])", channel, channels() - 1);
    return false;
  }
  return true;
}

// CHECK stops the process in optimized builds too. An empty image has width 0, so every x fails
// here before a null pixels_ could be read.
void SimpleImage::CheckBoundsXYDie(int x, int y) const {
  CHECK_GE(x, 0);
  CHECK_LT(x, width());
  CHECK_GE(y, 0);
  CHECK_LT(y, height());
}

void SimpleImage::CheckBoundsChannelDie(int channel) const {
  CHECK_GE(channel, 0) << "Bounds check failed.";
  CHECK_LT(channel, channels()) << "Bounds check failed.";
}

uint8_t SimpleImage::GetValue(int x, int y, int channel) const {
  CheckBoundsXYDie(x, y);
  CheckBoundsChannelDie(channel);
  return pixels_[Offset(x, y, channel)];
}

void SimpleImage::SetValue(int x, int y, int channel, uint8_t value) {
  CheckBoundsXYDie(x, y);
  // A wrong channel is dropped, whereas wrong coordinates stop the process. Without the return,
  // channel 3 of an RGB pixel would overwrite the first sample of the next pixel.
  if (!CheckBoundsChannel(channel)) return;
  pixels_[Offset(x, y, channel)] = value;
}

void SimpleImage::GetPixel(int x, int y, int values_length, uint8_t* values) const {
  CheckBoundsXYDie(x, y);
  // Exact equality ties the caller's stated length to the channels_ bytes that memcpy moves.
  CHECK_EQ(values_length, channels()) << "Size mismatch.";
  std::memcpy(values, pixels_ + Offset(x, y, 0), channels_);
}

void SimpleImage::SetPixel(int x, int y, int values_length, const uint8_t* values) {
  CheckBoundsXYDie(x, y);
  CHECK_EQ(values_length, channels()) << "Size mismatch.";
  std::memcpy(pixels_ + Offset(x, y, 0), values, channels_);
}

void SimpleImage::SetAllPixels(int values_length, const uint8_t* values) {
  CHECK_EQ(values_length, channels()) << "Size mismatch.";
  // Widening before the multiplication matters: 50000 x 50000 pixels is 2.5 billion, more than a
  // 32-bit int holds. With no row padding, one linear index covers all rows.
  const int64_t count = int64_t{width_} * height_;
  for (int64_t i = 0; i < count; ++i) std::memcpy(pixels_ + i * channels_, values, channels_);
}

void SimpleImage::SetAllValues(uint8_t value) {
  // An empty image has a null pixels_, which must not be passed to memset.
  if (NumBytes() > 0) std::memset(pixels_, value, NumBytes());
}

bool SimpleImage::SetAllValuesInChannel(int channel, uint8_t value) {
  if (!CheckBoundsChannel(channel)) return false;
  const int64_t count = int64_t{width_} * height_;
  for (int64_t i = 0; i < count; ++i) pixels_[i * channels_ + channel] = value;
  return true;
}

bool SimpleImage::CopyChannelFrom(const SimpleImage& source, int channel) {
  return CopyChannelFromTo(source, channel, channel);
}

// Each image steps by its own channel count, so the colourspaces may differ. Copying channel 0 of
// a gray image to channel 2 of an RGB one reads byte 1 and writes byte 3 + 2 = 5 for pixel 1. All
// checks come before the first write, so a false result leaves the target unchanged.
bool SimpleImage::CopyChannelFromTo(const SimpleImage& source, int source_channel,
                                    int target_channel) {
  if (!CheckBoundsChannel(target_channel) || !source.CheckBoundsChannel(source_channel)) {
    return false;
  }
  if (source.width() != width() || source.height() != height()) {
    LOG(ERROR) << "Image sizes don't match.";
    return false;
  }
  const int64_t count = int64_t{width_} * height_;
  for (int64_t i = 0; i < count; ++i) {
    pixels_[i * channels_ + target_channel] =
        source.pixels_[i * source.channels_ + source_channel];
  }
  return true;
}

// The colourspace counts as well as the bytes: COLORSPACE_RGB and COLORSPACE_ALT3 images with
// identical samples are not equal.
bool SimpleImage::Equals(const SimpleImage& other) const {
  if (colorspace_ != other.colorspace_ || width_ != other.width_ || height_ != other.height_) {
    VLOG(1) << StringPrintf(
        "Colorspace (lhs, rhs): %d,%d; width (lhs, rhs): %d,%d; height (lhs, rhs): %d,%d",
        colorspace_, other.colorspace_, width_, other.width_, height_, other.height_);
    return false;
  }
  const int64_t n = NumBytes();
  // The size test comes first, so two empty images compare equal without handing null pointers to
  // memcmp.
  if (n <= 0 || std::memcmp(pixels_, other.pixels_, n) == 0) return true;
  // The list can grow with every differing byte, so it is built only when it will be logged.
  if (VLOG_IS_ON(2)) {
    std::string detail = "Differing elements (x,y,channel: lhs, rhs): ";
    for (int64_t i = 0; i < n; ++i) {
      if (pixels_[i] == other.pixels_[i]) continue;
      // Reverses Offset: in an RGB image of width 4, byte 27 is pixel 9, hence x = 1, y = 2,
      // channel 0.
      const int64_t pixel = i / channels_;
      StringAppendF(&detail, "(%d,%d,%d: %d, %d) ", static_cast<int>(pixel % width_),
                    static_cast<int>(pixel / width_), static_cast<int>(i % channels_),
                    pixels_[i], other.pixels_[i]);
    }
    VLOG(2) << detail;
  }
  return false;
}

std::string SimpleImage::DebugString(bool with_values) const {
  std::string out = StringPrintf("Width: %d, height: %d, colorspace: %d", width_, height_,
                                 colorspace_);
  if (with_values) {
    out += "; pixel values: ";
    for (int64_t i = 0; i < NumBytes(); ++i) StringAppendF(&out, "%d ", pixels_[i]);
  }
  return out;
}

// Stores the pointer without copying, so the caller's memory must outlive the view and hold
// channels * width * height bytes. The sizes are not checked here; IsValid reports bad ones.
SimpleImageView::SimpleImageView(uint8_t* pixels, int width, int height,
                                 Colorspace colorspace) {
  pixels_ = pixels;
  width_ = width;
  height_ = height;
  SetColorspaceAndChannels(colorspace);
}

bool ResizeableImage::CopyFrom(const SimpleImage& source) {
  // Returning early keeps memcpy from getting overlapping ranges and keeps an invalid image from
  // being cleared by a copy of itself.
  if (&source == this) return true;
  if (!source.IsValid()) {
    Clear();
    return true;
  }
  if (!Resize(source.width(), source.height(), source.colorspace())) return false;
  std::memcpy(pixels_, source.pixels(), source.NumBytes());
  return true;
}

void ResizeableImage::SetFromImage(ResizeableImage* input_image) {
  CHECK(this != input_image) << "Can't set the image to this.";
  CopyFrom(*input_image);
  input_image->Clear();
}

RawImage::~RawImage() { delete[] pixels_; }

// Non-positive sizes and a colourspace without channels stop the process; false is returned only
// for a failed allocation.
bool RawImage::Resize(int width, int height, Colorspace colorspace) {
  CHECK_GT(height, 0) << "Height must be positive.";
  CHECK_GT(width, 0) << "Width must be positive.";
  const int new_channels = NumberOfChannels(colorspace);
  CHECK_GT(new_channels, 0) << "Invalid colorspace.";
  if (width == width_ && height == height_ && colorspace == colorspace_) return true;
  const int64_t bytes = int64_t{new_channels} * width * height;
  // nothrow turns a failed allocation into a null pointer, and the trailing () zeroes the array.
  // The old array is still untouched here, so failure leaves the image as it was, at the price of
  // both arrays existing for a moment.
  uint8_t* pixels = new (std::nothrow) uint8_t[static_cast<size_t>(bytes)]();
  if (pixels == nullptr) {
    LOG(ERROR) << "Cannot allocate " << bytes << " bytes for a " << width << "x" << height
               << " image";
    return false;
  }
  width_ = width;
  height_ = height;
  SetColorspaceAndChannels(colorspace);
  delete[] pixels_;
  pixels_ = pixels;
  return true;
}

void RawImage::Clear() {
  width_ = 0;
  height_ = 0;
  SetColorspaceAndChannels(COLORSPACE_NONE);
  delete[] pixels_;
  pixels_ = nullptr;
}

bool RawImage::Set(int width, int height, Colorspace colorspace, uint8_t* pixels) {
  if ((width == 0 || height == 0) && pixels != nullptr) {
    LOG(ERROR) << "Zero size but non-nullptr pixel data.";
    delete[] pixels;
    return false;
  }
  // Zero sizes reach this branch only with null pixels; they are stored as given and the image is
  // then not valid.
  if (width >= 0 && height >= 0) {
    width_ = width;
    height_ = height;
    SetColorspaceAndChannels(colorspace);
    // The image may be handed its own array again, for instance with a new shape; freeing it then
    // would leave pixels_ dangling.
    if (pixels != pixels_) delete[] pixels_;
    pixels_ = pixels;
    return true;
  }
  LOG(ERROR) << "Negative dimension.";
  delete[] pixels;
  return false;
}

// Resets the fields by hand because Clear would free the array that the caller is about to own.
uint8_t* RawImage::Release() {
  uint8_t* pixels = pixels_;
  pixels_ = nullptr;
  width_ = 0;
  height_ = 0;
  SetColorspaceAndChannels(COLORSPACE_NONE);
  return pixels;
}

void RawImage::SetFromImage(ResizeableImage* input_image) {
  CHECK(this != input_image) << "Can't set the image to this.";
  // The exact type is compared, so a class derived from RawImage takes the copying path.
  if (typeid(*input_image) == typeid(RawImage) && input_image->IsValid()) {
    RawImage* source = static_cast<RawImage*>(input_image);
    // Release zeroes these fields, so they are read before it runs.
    const int width = source->width();
    const int height = source->height();
    const Colorspace colorspace = source->colorspace();
    Set(width, height, colorspace, source->Release());
    return;
  }
  ResizeableImage::SetFromImage(input_image);
}

// Unlike RawImage::Resize, bad arguments are logged and give false. The unchanged-shape test comes
// first, so asking an empty image for its own empty shape succeeds.
bool RawImageString::Resize(int width, int height, Colorspace colorspace) {
  if (width == width_ && height == height_ && colorspace == colorspace_) return true;
  if (width <= 0 || height <= 0 || colorspace <= COLORSPACE_NONE ||
      colorspace >= COLORSPACE_NUM_ENUMERATION_VALUES) {
    LOG(ERROR) << "Invalid image dimensions or colorspace.";
    return false;
  }
  width_ = width;
  height_ = height;
  SetColorspaceAndChannels(colorspace);
  // Without clear(), resize() would keep the old bytes at the front instead of zeroing them all.
  pixel_string_.clear();
  pixel_string_.resize(static_cast<size_t>(NumBytes()), '\0');
  UpdatePixelDataPtr();
  return true;
}

void RawImageString::Clear() {
  width_ = 0;
  height_ = 0;
  SetColorspaceAndChannels(COLORSPACE_NONE);
  pixel_string_.clear();
  pixels_ = nullptr;
}

// Must follow each change of pixel_string_, since the string may move its buffer. An empty string
// gives null, which IsValid relies on.
void RawImageString::UpdatePixelDataPtr() {
  pixels_ = pixel_string_.empty() ? nullptr : reinterpret_cast<uint8_t*>(&pixel_string_[0]);
}

bool RawImageString::SwapIn(std::string* pixels, int width, int height, Colorspace colorspace) {
  const Colorspace previous = colorspace_;
  // Set early to obtain channels_ for the size test, and put back if the test fails.
  SetColorspaceAndChannels(colorspace);
  if (int64_t{channels_} * width * height != static_cast<int64_t>(pixels->size())) {
    LOG(ERROR) << "Buffer size doesn't match image dimensions.";
    SetColorspaceAndChannels(previous);
    return false;
  }
  width_ = width;
  height_ = height;
  // The caller's string receives whatever the image held before.
  pixel_string_.swap(*pixels);
  UpdatePixelDataPtr();
  return true;
}

void RawImageString::SwapOut(std::string* pixels, int* width, int* height,
                             Colorspace* colorspace) {
  pixel_string_.swap(*pixels);
  // Reported before Clear resets them. Clear also discards the content that the caller's string
  // brought in.
  if (width != nullptr) *width = width_;
  if (height != nullptr) *height = height_;
  if (colorspace != nullptr) *colorspace = colorspace_;
  Clear();
}

void RawImageString::SetFromImage(ResizeableImage* input_image) {
  CHECK(this != input_image) << "Can't set the image to this.";
  if (typeid(*input_image) == typeid(RawImageString) && input_image->IsValid()) {
    RawImageString* source = static_cast<RawImageString*>(input_image);
    SwapIn(&source->pixel_string_, source->width(), source->height(), source->colorspace());
    // After the swap the source holds this image's former string under its old sizes and pointer;
    // Clear drops all of it.
    source->Clear();
    return;
  }
  ResizeableImage::SetFromImage(input_image);
}

}  // namespace image_base
