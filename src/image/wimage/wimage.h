// Image buffers and views for decoded frames, preview planes and photos.
//
// Every image is described by one plain header, `WImageData`: interleaved
// 8-bit or float samples, rows `widthStep` bytes apart. Typed wrappers sit on
// top of it: `WImageBufferC` owns its header and pixels, `WImageViewC` looks
// into pixels that belong to someone else (another image, or caller memory).
//
//   WImageBufferC<uint8_t, 3> frame(1920, 1080);
//   WImageViewC<uint8_t, 3> left(&frame, 0, 0, 960, 1080);   // no copy
//   left.SetZero();
//
// Sizes that come from outside bytes go through `WImageDataUtil::TryAllocate`
// (or `WImageBufferC::TryAllocate`), which reports failure; `Allocate` treats
// a refusal as a programming error and stops the process.
#ifndef IMAGE_WIMAGE_WIMAGE_H_
#define IMAGE_WIMAGE_WIMAGE_H_

#include <cstdint>
#include <cstring>
#include <utility>

#include "glog/logging.h"

// The header under every image. Allocated headers have packed rows
// (`widthStep` == width * nChannels * depth / 8); views of a sub-rectangle
// keep the stride of the image they look into.
struct WImageData {
  uint8_t* imageData;  // first byte of the first row; null = no pixels
  int32_t width;
  int32_t height;
  int32_t nChannels;
  int32_t widthStep;  // bytes from one row start to the next
  int32_t depth;      // bits per sample: 8 or 32
};

class WImageDataUtil {
 public:
  // Largest row stride, and largest stride * height, in bytes.
  static constexpr int64_t kMaxImageBytes = 2147483646;

  // Fills `header` for a packed image without pixels. Returns false (and
  // leaves `header` unchanged) when a size is negative or the image would
  // exceed kMaxImageBytes.
  static bool InitImageHeader(int width, int height, int nchannels, int depth,
                              WImageData* header);

  // Creates (*image_ptr null) or resizes the header at *image_ptr together
  // with its pixel array; an existing array is kept when it is large enough.
  // Pixels are not initialised. On a refused size with an existing header,
  // returns false and leaves it unchanged; when no pixel array could be had,
  // frees the header, sets *image_ptr to null and returns false.
  static bool TryAllocate(int width, int height, int nchannels, int depth,
                          WImageData** image_ptr);

  // TryAllocate that stops the process on failure.
  static void Allocate(int width, int height, int nchannels, int depth,
                       WImageData** image_ptr);

  // Frees the pixel array and the header at *image_ptr, and nulls it.
  static void Release(WImageData** image_ptr);
};

// Non-owning typed access to an image header. T is uint8_t or float.
template <typename T>
class WImage {
 public:
  typedef T BaseType;

  virtual ~WImage() = default;

  static constexpr int Depth() { return static_cast<int>(sizeof(T) * 8); }

  bool IsNull() const { return image_ == nullptr; }
  int Width() const { return image_->width; }
  int Height() const { return image_->height; }
  int Channels() const { return image_->nChannels; }
  int WidthStep() const { return image_->widthStep; }

  WImageData* Header() { return image_; }
  const WImageData* Header() const { return image_; }

  T* ImageData() { return reinterpret_cast<T*>(image_->imageData); }
  const T* ImageData() const { return reinterpret_cast<const T*>(image_->imageData); }
  T* Row(int r) { return reinterpret_cast<T*>(image_->imageData + int64_t{r} * image_->widthStep); }
  const T* Row(int r) const {
    return reinterpret_cast<const T*>(image_->imageData + int64_t{r} * image_->widthStep);
  }
  // First sample of pixel (c, r).
  T* operator()(int c, int r) { return Row(r) + int64_t{c} * image_->nChannels; }
  const T* operator()(int c, int r) const { return Row(r) + int64_t{c} * image_->nChannels; }

  // Attaches `image` without taking ownership; the previous header is not
  // freed. A null header detaches the wrapper.
  void SetData(WImageData* image) {
    if (image != nullptr) CHECK_EQ(Depth(), image->depth);
    image_ = image;
  }

  // Writes zero bytes into every pixel (the bytes between rows are left).
  void SetZero() {
    const int64_t row_bytes = int64_t{Width()} * Channels() * sizeof(T);
    for (int r = 0; r < Height(); ++r) std::memset(Row(r), 0, row_bytes);
  }

 protected:
  explicit WImage(WImageData* image) : image_(image) {}
  WImage(const WImage&) = default;
  WImage& operator=(const WImage&) = default;

  WImageData* image_;
};

// An image with C channels.
template <typename T, int C>
class WImageC : public WImage<T> {
 public:
  static constexpr int kChannels = C;

  void SetData(WImageData* image) {
    if (image != nullptr) CHECK_EQ(image->nChannels, C);
    WImage<T>::SetData(image);
  }

  // Writes `values` (C samples) into every pixel.
  void Set(const T values[C]) {
    for (int r = 0; r < this->Height(); ++r) {
      T* p = this->Row(r);
      for (int x = 0; x < this->Width(); ++x, p += C) {
        for (int c = 0; c < C; ++c) p[c] = values[c];
      }
    }
  }

  // Copies `src` row by row; sizes must match.
  void CopyFrom(const WImageC<T, C>& src) {
    CHECK_EQ(this->Width(), src.Width());
    CHECK_EQ(this->Height(), src.Height());
    CHECK_EQ(this->Channels(), src.Channels());
    const int64_t row_bytes = int64_t{src.Width()} * C * sizeof(T);
    for (int r = 0; r < src.Height(); ++r) std::memmove(this->Row(r), src.Row(r), row_bytes);
  }

 protected:
  explicit WImageC(WImageData* image) : WImage<T>(image) {}
  WImageC(const WImageC&) = default;
  WImageC& operator=(const WImageC&) = default;
};

// An image that owns its header and pixel array. Movable, not copyable.
template <typename T, int C>
class WImageBufferC : public WImageC<T, C> {
 public:
  WImageBufferC() : WImageC<T, C>(nullptr) {}
  WImageBufferC(int width, int height) : WImageC<T, C>(nullptr) { Allocate(width, height); }
  WImageBufferC(const WImageBufferC&) = delete;
  WImageBufferC& operator=(const WImageBufferC&) = delete;
  WImageBufferC(WImageBufferC&& other) noexcept : WImageC<T, C>(other.image_) {
    other.image_ = nullptr;
  }
  WImageBufferC& operator=(WImageBufferC&& other) noexcept {
    if (this != &other) {
      ReleaseImage();
      this->image_ = other.image_;
      other.image_ = nullptr;
    }
    return *this;
  }
  ~WImageBufferC() override { ReleaseImage(); }

  // (Re)allocates to width x height; stops the process when that fails.
  void Allocate(int width, int height) {
    WImageDataUtil::Allocate(width, height, C, WImage<T>::Depth(), &this->image_);
  }

  // (Re)allocates to width x height; false when the size is refused or
  // memory is exhausted (the buffer may then be empty).
  bool TryAllocate(int width, int height) {
    return WImageDataUtil::TryAllocate(width, height, C, WImage<T>::Depth(), &this->image_);
  }

  // Frees the header and pixels; the buffer becomes empty.
  void ReleaseImage() { WImageDataUtil::Release(&this->image_); }
};

// A view of pixels owned elsewhere. Holds its own header; copies describe
// the same pixels.
template <typename T, int C>
class WImageViewC : public WImageC<T, C> {
 public:
  // An empty view (no pixels, 0 x 0).
  WImageViewC() : WImageC<T, C>(nullptr) {
    header_ = WImageData{nullptr, 0, 0, C, 0, WImage<T>::Depth()};
    this->SetData(&header_);
  }

  // The width x height rectangle of `img` whose top-left pixel is (c, r).
  WImageViewC(WImageC<T, C>* img, int c, int r, int width, int height)
      : WImageC<T, C>(nullptr) {
    CHECK(width >= 0 && height >= 0) << "Negative size: width: " << width << ", height: " << height
                                     << ", channels: " << C;
    CHECK_LE(0, c);
    CHECK_LE(0, r);
    CHECK_LE(c + width, img->Width());
    CHECK_LE(r + height, img->Height());
    header_ = *img->Header();
    header_.imageData = img->Header()->imageData + int64_t{r} * header_.widthStep +
                        int64_t{c} * C * static_cast<int64_t>(sizeof(T));
    header_.width = width;
    header_.height = height;
    header_.nChannels = C;
    header_.depth = WImage<T>::Depth();
    this->SetData(&header_);
  }

  // Caller memory: width x height pixels, rows `width_step` bytes apart
  // (0 = packed).
  WImageViewC(T* data, int width, int height, int width_step = 0) : WImageC<T, C>(nullptr) {
    CHECK(width >= 0 && height >= 0) << "Negative size: width: " << width << ", height: " << height
                                     << ", channels: " << C;
    const int64_t packed = int64_t{width} * C * static_cast<int64_t>(sizeof(T));
    if (width_step == 0) width_step = static_cast<int>(packed);
    CHECK_GE(width_step, packed);
    header_ = WImageData{reinterpret_cast<uint8_t*>(data), width, height, C, width_step,
                         WImage<T>::Depth()};
    this->SetData(&header_);
  }

  WImageViewC(const WImageViewC& other) : WImageC<T, C>(nullptr), header_(other.header_) {
    this->SetData(&header_);
  }
  WImageViewC& operator=(const WImageViewC& other) {
    header_ = other.header_;
    this->SetData(&header_);
    return *this;
  }
  ~WImageViewC() override = default;

  // Makes the view describe exactly the image `img` describes.
  void SetHeader(const WImageData* img) {
    CHECK(img != nullptr);
    header_ = *img;
    this->SetData(&header_);
  }

 private:
  WImageData header_;
};

#endif  // IMAGE_WIMAGE_WIMAGE_H_
