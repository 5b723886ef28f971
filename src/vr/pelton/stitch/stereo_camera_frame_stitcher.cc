/*
 * Splits stereo images and frames into per-eye views and runs one CameraFrameStitcher per eye on
 * them. The splits only compute pointers and sizes: SubView makes each half, the single-image
 * splits check that the dimension is even, and the plane and frame versions build on those. For
 * stitching, SetOutputBuffer hands each eye its half of the output, then Stitch or StitchBoth
 * sends the input eyes to their stitchers. StitchBoth keeps a one-thread pool between calls and
 * creates it without a lock, so calls to it on one stitcher must not overlap.
 */
#include "vr/pelton/stitch/stereo_camera_frame_stitcher.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "glog/logging.h"
#include "vr/pelton/common/blocking_closure.h"

namespace vr_pelton {
namespace {

// Makes a width×height window whose top left pixel is (x, y) of `image`. The window keeps the
// parent's row stride, because its rows still lie that far apart in memory. The caller must keep
// the window inside the image; nothing is checked here. The const_cast is there because the views
// are also used for output.
template <int C>
WImageViewC<unsigned char, C> SubView(const WImageViewC<unsigned char, C>& image, int x, int y,
                                      int width, int height) {
  unsigned char* data = const_cast<unsigned char*>(image.ImageData());
  // A null pointer stays null, so the empty planes of a packed frame split into empty planes.
  // Otherwise x counts pixels and C turns them into bytes: x = 64 in a three-channel image moves
  // 192 bytes. The 64-bit factors keep the offset of a large image from overflowing int.
  if (data != nullptr) data += int64_t{y} * image.WidthStep() + int64_t{x} * C;
  return WImageViewC<unsigned char, C>(data, width, height, image.WidthStep());
}

// Indexed by the StitchType value, so the order must follow the enum, and the loop and range check
// in the flag functions must follow the number of entries.
constexpr const char* kStitchTypeTexts[] = {"full-sphere", "crop-to-camera-fov",
                                            "crop-to-model-fov", "camera-mesh"};

}  // namespace

// Moves the cameras into the members first and builds the stitchers from those, since the
// parameters are null after the move. Only `second_output` may be null.
StereoCameraFrameStitcher::StereoCameraFrameStitcher(
    const FrameStitcherOptions& options, std::unique_ptr<GeneralizedCamera> first_input,
    std::unique_ptr<GeneralizedCamera> second_input, std::unique_ptr<GeneralizedCamera> output,
    std::unique_ptr<GeneralizedCamera> second_output)
    : first_input_(std::move(first_input)),
      second_input_(std::move(second_input)),
      output_(std::move(output)),
      second_output_(std::move(second_output)) {
  CHECK(first_input_ != nullptr);
  CHECK(second_input_ != nullptr);
  CHECK(output_ != nullptr);
  stitchers_.push_back(
      std::make_unique<CameraFrameStitcher>(options, *first_input_, *second_input_, *output_));
  // Eye 1 gets the two inputs in swapped order: its own camera comes first, the other eye's
  // second.
  stitchers_.push_back(std::make_unique<CameraFrameStitcher>(
      options, *second_input_, *first_input_, second_output_ ? *second_output_ : *output_));
}

// Picks the layout by comparing the output camera's height with that of plane 0. With a camera
// 1920 high, a frame 1920 high is split side by side and one 3840 high into top and bottom. The
// split runs before either stitcher is touched, but if eye 1 then refuses its half, eye 0 has
// already been given its own.
util::Status StereoCameraFrameStitcher::SetOutputBuffer(const Frame& output) {
  PlaneViews first, second;
  util::Status split;
  if (output_->ImageSizeY() == output.planes[0].Height()) {
    split = SplitImagesToLeftAndRight(output.planes, &first, &second);
  } else {
    split = SplitImagesToTopAndBottom(output.planes, &first, &second);
  }
  if (!split.ok()) {
    return util::InvalidArgumentError(
        absl::StrCat("Cannot split the stereo output frame of ", output.planes[0].Width(), "x",
                     output.planes[0].Height(), ": ", split.message()));
  }
  // Copying the whole frame carries format and luma_only over to both halves; only the planes are
  // replaced.
  Frame halves[2] = {output, output};
  halves[0].planes = first;
  halves[1].planes = second;
  for (int eye = 0; eye < 2; ++eye) {
    util::Status status = stitchers_[eye]->SetOutputBuffer(halves[eye]);
    if (!status.ok()) return status;
  }
  return util::OkStatus();
}

util::Status StereoCameraFrameStitcher::Stitch(int index, const Frame& input) {
  CHECK(index == 0 || index == 1);
  // `index` selects the stitcher; within it, the eye's own input is number 0 for either eye.
  return stitchers_[index]->Stitch(0, input);
}

// Runs eye 1 on the pool thread and eye 0 on the calling thread, then joins them. Here eye 1 runs
// even when eye 0 fails, whereas the one-after-the-other path stops at eye 0's error.
util::Status StereoCameraFrameStitcher::StitchBoth(const Frame& first, const Frame& second) {
  // The pool is kept even when its thread did not start, so later calls do not try again and go
  // straight to the sequential path.
  if (second_eye_ == nullptr) {
    second_eye_ = std::make_unique<ThreadPool>("eye", 1);
    second_eye_->StartWorkers();
  }
  // Without its thread (the system refused it), the eyes go one after the
  // other rather than wait for work nobody runs.
  if (second_eye_->started_workers() == 0) {
    util::Status first_status = stitchers_[0]->Stitch(0, first);
    if (!first_status.ok()) return first_status;
    return stitchers_[1]->Stitch(0, second);
  }
  util::Status second_status;
  BlockingClosure done;
  // The closure captures locals by reference, and it stores its status before done.Run() so that
  // the status is complete when the wait below ends.
  second_eye_->Schedule([&] {
    second_status = stitchers_[1]->Stitch(0, second);
    done.Run();
  });
  util::Status first_status = stitchers_[0]->Stitch(0, first);
  // Must come before any return, including when eye 0 failed: the worker still uses `second`,
  // second_status and done, which may be gone once this function has returned.
  done.WaitForNum(1);
  return first_status.ok() ? second_status : first_status;
}

void StereoCameraFrameStitcher::SetCameraRotation(const std::array<double, 3>& angle_axis) {
  for (auto& stitcher : stitchers_) stitcher->SetCameraRotation(angle_axis);
}

// Leaves `value` alone when no text matches, and `error` alone when one does.
bool AbslParseFlag(absl::string_view text, StitchType* value, std::string* error) {
  for (int i = 0; i < 4; ++i) {
    if (text == kStitchTypeTexts[i]) {
      *value = static_cast<StitchType>(i);
      return true;
    }
  }
  *error = "unknown value for enumeration";
  return false;
}

std::string AbslUnparseFlag(StitchType value) {
  const int v = static_cast<int>(value);
  // The enum has int as its underlying type and can hold any int, so the range is checked before
  // indexing; 4 gives "unknown value 4".
  if (v >= 0 && v < 4) return kStitchTypeTexts[v];
  return absl::StrCat("unknown value ", v);
}

template <int C>
util::Status SplitImageToTopAndBottom(const WImageViewC<unsigned char, C>& image,
                                      WImageViewC<unsigned char, C>* top,
                                      WImageViewC<unsigned char, C>* bottom) {
  CHECK(top != nullptr);
  CHECK(bottom != nullptr);
  // A height of 0 counts as even, which lets the empty planes of packed formats pass through
  // SplitAll.
  if (image.Height() % 2 != 0) return util::InvalidArgumentError("Height must be even");
  const int half = image.Height() / 2;
  *top = SubView(image, 0, 0, image.Width(), half);
  *bottom = SubView(image, 0, half, image.Width(), half);
  return util::OkStatus();
}

template <int C>
util::Status SplitImageToLeftAndRight(const WImageViewC<unsigned char, C>& image,
                                      WImageViewC<unsigned char, C>* left,
                                      WImageViewC<unsigned char, C>* right) {
  CHECK(left != nullptr);
  CHECK(right != nullptr);
  if (image.Width() % 2 != 0) return util::InvalidArgumentError("Width must be even");
  // `half` is in pixels of C channels: an RGB image 10 pixels wide gives halves of 5, the right
  // one starting 15 bytes into each row.
  const int half = image.Width() / 2;
  *left = SubView(image, 0, 0, half, image.Height());
  *right = SubView(image, half, 0, half, image.Height());
  return util::OkStatus();
}

// The template bodies live in this source file, so other files can link only against the channel
// counts instantiated here, 1 and 3.
template util::Status SplitImageToTopAndBottom<1>(const WImageViewC<unsigned char, 1>&,
                                                  WImageViewC<unsigned char, 1>*,
                                                  WImageViewC<unsigned char, 1>*);
template util::Status SplitImageToTopAndBottom<3>(const WImageViewC<unsigned char, 3>&,
                                                  WImageViewC<unsigned char, 3>*,
                                                  WImageViewC<unsigned char, 3>*);
template util::Status SplitImageToLeftAndRight<1>(const WImageViewC<unsigned char, 1>&,
                                                  WImageViewC<unsigned char, 1>*,
                                                  WImageViewC<unsigned char, 1>*);
template util::Status SplitImageToLeftAndRight<3>(const WImageViewC<unsigned char, 3>&,
                                                  WImageViewC<unsigned char, 3>*,
                                                  WImageViewC<unsigned char, 3>*);

namespace {

// Applies `split` to each plane and writes the outputs only after all three succeeded, which is
// what makes the split all or none. The locals also allow `a` or `b` to be the same object as
// `images`. For a 4:2:0 image 66 wide, the luma halves to 33 but the chroma, itself 33 wide, does
// not, and the error reads "plane 1: Width must be even".
template <typename SplitOne>
util::Status SplitAll(const PlaneViews& images, PlaneViews* a, PlaneViews* b, SplitOne split) {
  CHECK(a != nullptr);
  CHECK(b != nullptr);
  PlaneViews first, second;
  for (int p = 0; p < 3; ++p) {
    util::Status status = split(images[p], &first[p], &second[p]);
    if (!status.ok())
      return util::InvalidArgumentError(absl::StrCat("plane ", p, ": ", status.message()));
  }
  *a = first;
  *b = second;
  return util::OkStatus();
}

}  // namespace

util::Status SplitImagesToTopAndBottom(const PlaneViews& images, PlaneViews* top,
                                       PlaneViews* bottom) {
  return SplitAll(images, top, bottom, SplitImageToTopAndBottom<1>);
}

util::Status SplitImagesToLeftAndRight(const PlaneViews& images, PlaneViews* left,
                                       PlaneViews* right) {
  return SplitAll(images, left, right, SplitImageToLeftAndRight<1>);
}

util::Status SplitStereoImage(dioptra::StereoMode mode, const WImageViewC<unsigned char, 3>& image,
                              WImageViewC<unsigned char, 3>* first,
                              WImageViewC<unsigned char, 3>* second) {
  switch (mode) {
    case dioptra::kMono:
      // Only `first` is checked, so a mono caller may pass null for `second`.
      CHECK(first != nullptr);
      *first = image;
      return util::OkStatus();
    case dioptra::kTopBottom:
      return SplitImageToTopAndBottom(image, first, second);
    case dioptra::kLeftRight:
      return SplitImageToLeftAndRight(image, first, second);
  }
  return util::OkStatus();
}

util::Status SplitStereoImages(dioptra::StereoMode mode, const PlaneViews& planes,
                               PlaneViews* first, PlaneViews* second) {
  switch (mode) {
    case dioptra::kMono:
      CHECK(first != nullptr);
      *first = planes;
      return util::OkStatus();
    case dioptra::kTopBottom:
      return SplitImagesToTopAndBottom(planes, first, second);
    case dioptra::kLeftRight:
      return SplitImagesToLeftAndRight(planes, first, second);
  }
  return util::OkStatus();
}

// Undoes the widening of Frame::FromWImageBuffer: a plane 30 bytes wide becomes 10 pixels over the
// same rows, with the stride still in bytes.
WImageViewC<unsigned char, 3> MapImagePlaneToRGB(const WImageViewC<unsigned char, 1>& plane) {
  return WImageViewC<unsigned char, 3>(const_cast<unsigned char*>(plane.ImageData()),
                                       plane.Width() / 3, plane.Height(), plane.WidthStep());
}

// Works out the width in pixels from the bytes of plane 0, finds the layout from the two sizes,
// checks that the eyes fit the pixel format, and then splits. The halves are gathered in locals,
// so a failure leaves `first` and `second` as they were.
bool SplitStereoFrame(const Frame& input, int mono_width, int mono_height, Frame* first,
                      Frame* second) {
  if (first == nullptr || second == nullptr) {
    LOG(ERROR) << "Output frames cannot be null";
    return false;
  }
  const Frame::Plane& plane = input.planes[0];
  // Stays 0 for a format that matches no case, so the size check below rejects it.
  int width = 0;
  switch (input.format) {
    case YUV420P:
      width = plane.Width();
      break;
    case UYVY422:
      width = plane.Width() / 2;
      break;
    case RGB:
      width = plane.Width() / 3;
      break;
  }
  const int height = plane.Height();
  if (width <= 0 || height <= 0) {
    LOG(ERROR) << "Invalid input width/height -- maybe wrong format?";
    return false;
  }
  if (width == mono_width && height == mono_height) {
    *first = input;
    return true;
  }
  bool left_right;
  // With eyes of 1920×1920, a frame of 3840×1920 is left-right and one of 1920×3840 is top-bottom.
  if (width == 2 * mono_width && height == mono_height) {
    left_right = true;
  } else if (width == mono_width && height == 2 * mono_height) {
    left_right = false;
  } else {
    LOG(ERROR) << "Frame is not mono, left-right, or top-bottom. "
               << "Input dimension: " << width << "x" << height
               << ", mono dimension: " << mono_width << "x" << mono_height;
    return false;
  }

  // Each half must hold whole pixels of the layout: whole UYVY pairs, and
  // 4:2:0 halves of even size whose chroma halves too.
  const bool aligned =
      (input.format != UYVY422 || mono_width % 2 == 0) &&
      (input.format != YUV420P ||
       (mono_width % 2 == 0 && mono_height % 2 == 0 && input.planes[1].Width() * 2 == width &&
        input.planes[1].Height() * 2 == height && input.planes[2].Width() * 2 == width &&
        input.planes[2].Height() * 2 == height));
  // Halving bytes would not notice this: two UYVY eyes of 33 pixels make a plane 132 bytes wide,
  // which halves evenly to 66 bytes, or 16.5 pairs.
  if (!aligned) {
    LOG(ERROR) << "Cannot split a frame of " << width << "x" << height << " into eyes of "
               << mono_width << "x" << mono_height << " in its pixel layout";
    return false;
  }

  Frame halves[2];
  util::Status status;
  switch (input.format) {
    case RGB: {
      WImageViewC<unsigned char, 3> a, b;
      // Split as pixels rather than bytes, so the cut falls between whole RGB triples;
      // FromWImageBuffer then turns each half back into a byte-wide plane.
      const WImageViewC<unsigned char, 3> rgb = MapImagePlaneToRGB(plane);
      status = left_right ? SplitImageToLeftAndRight(rgb, &a, &b)
                          : SplitImageToTopAndBottom(rgb, &a, &b);
      if (status.ok()) {
        halves[0] = Frame::FromWImageBuffer(a);
        halves[1] = Frame::FromWImageBuffer(b);
      }
      break;
    }
    case UYVY422: {
      Frame::Plane a, b;
      status = left_right ? SplitImageToLeftAndRight(plane, &a, &b)
                          : SplitImageToTopAndBottom(plane, &a, &b);
      if (status.ok()) {
        // The factory sets luma_only, so the matching one must be chosen or the halves would lose
        // the flag and differ in format type from the input.
        halves[0] = input.luma_only == 1 ? Frame::FromLUMA422View(a) : Frame::FromUYVYView(a);
        halves[1] = input.luma_only == 1 ? Frame::FromLUMA422View(b) : Frame::FromUYVYView(b);
      }
      break;
    }
    case YUV420P: {
      PlaneViews a, b;
      status = left_right ? SplitImagesToLeftAndRight(input.planes, &a, &b)
                          : SplitImagesToTopAndBottom(input.planes, &a, &b);
      if (status.ok()) {
        halves[0] = Frame::FromYUV420PViews(a);
        halves[1] = Frame::FromYUV420PViews(b);
      }
      break;
    }
  }
  if (!status.ok()) {
    LOG(ERROR) << "Cannot split the stereo frame: " << status.message();
    return false;
  }
  *first = halves[0];
  *second = halves[1];
  return true;
}

// Computes where the three planes start in one contiguous buffer, which must hold y_width ×
// y_height × 3 / 2 bytes. The size is not passed in, so the caller has to ensure it.
util::StatusOr<PlaneViews> MapYUV420PBufferToYUVImages(int y_width, int y_height,
                                                       unsigned char* buffer) {
  CHECK(buffer != nullptr);
  if (y_width <= 0 || y_width % 2 != 0) {
    return util::InvalidArgumentError(absl::StrCat("Width must be even (and positive): ", y_width));
  }
  if (y_height <= 0 || y_height % 2 != 0) {
    return util::InvalidArgumentError(
        absl::StrCat("Height must be even (and positive): ", y_height));
  }
  // For 64×32 the luma takes 2048 bytes, U starts at 2048 and V at 2048 × 5 / 4 = 2560, and the
  // data ends at 3072. Both sizes are even, so luma is a multiple of 4 and the division is exact.
  const int64_t luma = int64_t{y_width} * y_height;
  PlaneViews planes;
  planes[0] = WImageViewC<unsigned char, 1>(buffer, y_width, y_height);
  planes[1] = WImageViewC<unsigned char, 1>(buffer + luma, y_width / 2, y_height / 2);
  planes[2] = WImageViewC<unsigned char, 1>(buffer + luma * 5 / 4, y_width / 2, y_height / 2);
  return planes;
}

}  // namespace vr_pelton
