// Stereo frames hold two eyes side by side or one above the other. This file
// splits such frames and images into per-eye views (no pixel is copied) and
// provides the stitcher that the frame filters and the photo conversion use:
// it owns both eyes' cameras and one CameraFrameStitcher per eye, splits the
// stereo output frame into its eye halves and sends each input eye to its
// stitcher.
//
//   StereoCameraFrameStitcher stitcher(options, std::move(left), std::move(right),
//                                      std::move(output), nullptr);
//   RETURN_IF_ERROR(stitcher.SetOutputBuffer(top_bottom_frame));
//   Frame first, second;
//   if (!SplitStereoFrame(in, eye_width, eye_height, &first, &second)) ...;
//   RETURN_IF_ERROR(stitcher.Stitch(0, first));
//   RETURN_IF_ERROR(stitcher.Stitch(1, second));
//
// Frame sizes come from outside files: a split whose halves the planar
// layouts cannot hold (an odd size, a 4:2:0 half of odd width) is an error,
// never a crash. Null output pointers and eye indices other than 0 and 1 are
// programming errors (fatal).
#ifndef VR_PELTON_STITCH_STEREO_CAMERA_FRAME_STITCHER_H_
#define VR_PELTON_STITCH_STEREO_CAMERA_FRAME_STITCHER_H_

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "atoms/atom_st3d.h"
#include "image/wimage/wimage.h"
#include "thread/threadpool.h"
#include "util/task/status.h"
#include "util/task/statusor.h"
#include "vr/pelton/sfm/generalized_camera.h"
#include "vr/pelton/stitch/camera_frame_stitcher.h"
#include "vr/pelton/stitch/frame.h"

namespace vr_pelton {

class StereoCameraFrameStitcher : public FrameStitcher {
 public:
  // Takes the cameras over. Eye 0 (the left or top half of a stereo input)
  // is reprojected into `output`, eye 1 into `second_output` when given,
  // else into `output` too. Each eye also fades toward the edges of the
  // other eye's input image when `options.feather_input_edges` is set, so
  // both keep to the area that both lenses see.
  StereoCameraFrameStitcher(const FrameStitcherOptions& options,
                            std::unique_ptr<GeneralizedCamera> first_input,
                            std::unique_ptr<GeneralizedCamera> second_input,
                            std::unique_ptr<GeneralizedCamera> output,
                            std::unique_ptr<GeneralizedCamera> second_output);

  // Splits the stereo output frame into the two eyes' halves: side by side
  // when the output camera is as high as the frame, else top and bottom.
  util::Status SetOutputBuffer(const Frame& output) override;
  // Eye 0 or 1.
  util::Status Stitch(int index, const Frame& input) override;
  // Both eyes at once: eye 1 on a thread of the stitcher's own while the
  // caller does eye 0. Their outputs and maps are apart, and each eye's
  // warp leaves cores idle at its end that the other eye's then takes. Eye
  // 0's error comes first.
  util::Status StitchBoth(const Frame& first, const Frame& second);
  // One rotation for the whole rig: both eyes.
  void SetCameraRotation(const std::array<double, 3>& angle_axis) override;
  void FlushOutput() override {}

  const CameraFrameStitcher& eye(int index) const { return *stitchers_[index]; }

 private:
  std::vector<std::unique_ptr<CameraFrameStitcher>> stitchers_;
  // Eye 1's thread for StitchBoth, started on its first call.
  std::unique_ptr<ThreadPool> second_eye_;
  std::unique_ptr<GeneralizedCamera> first_input_;
  std::unique_ptr<GeneralizedCamera> second_input_;
  std::unique_ptr<GeneralizedCamera> output_;
  std::unique_ptr<GeneralizedCamera> second_output_;
};

// How a stereo output is cropped, with the texts that name the values in
// options.
enum StitchType : int {
  kFullSphere = 0,       // "full-sphere"
  kCropToCameraFov = 1,  // "crop-to-camera-fov"
  kCropToModelFov = 2,   // "crop-to-model-fov"
  kCameraMesh = 3,       // "camera-mesh"
};

// Exact, case-sensitive texts; `error` is "unknown value for enumeration".
bool AbslParseFlag(absl::string_view text, StitchType* value, std::string* error);
// The value's text, or "unknown value " followed by the number.
std::string AbslUnparseFlag(StitchType value);

// Views of the two halves of `image`, sharing its rows. Widths are counted
// in the view's pixels (bytes for one-channel views of packed planes).
// INVALID_ARGUMENT "Height must be even" / "Width must be even" for a
// dimension that does not halve; the outputs are then left as they were.
template <int C>
util::Status SplitImageToTopAndBottom(const WImageViewC<unsigned char, C>& image,
                                      WImageViewC<unsigned char, C>* top,
                                      WImageViewC<unsigned char, C>* bottom);
template <int C>
util::Status SplitImageToLeftAndRight(const WImageViewC<unsigned char, C>& image,
                                      WImageViewC<unsigned char, C>* left,
                                      WImageViewC<unsigned char, C>* right);

using PlaneViews = std::array<WImageViewC<unsigned char, 1>, 3>;

// The same for three planes, all or none (each plane must halve).
util::Status SplitImagesToTopAndBottom(const PlaneViews& images, PlaneViews* top,
                                       PlaneViews* bottom);
util::Status SplitImagesToLeftAndRight(const PlaneViews& images, PlaneViews* left,
                                       PlaneViews* right);

// Mono: `first` becomes the whole image and `second` stays; top-bottom and
// left-right split; any other mode does nothing.
util::Status SplitStereoImage(dioptra::StereoMode mode, const WImageViewC<unsigned char, 3>& image,
                              WImageViewC<unsigned char, 3>* first,
                              WImageViewC<unsigned char, 3>* second);
util::Status SplitStereoImages(dioptra::StereoMode mode, const PlaneViews& planes,
                               PlaneViews* first, PlaneViews* second);

// Splits `input` into its eyes by comparing its pixel size with the size of
// one eye: equal (mono: `first` is the input, `second` untouched), twice as
// wide (left-right) or twice as high (top-bottom). False, logged at ERROR,
// for a null output, an unknown format or empty frame, any other size, or
// halves the frame's layout cannot hold; callers turn that into an
// invalid-argument status.
bool SplitStereoFrame(const Frame& input, int mono_width, int mono_height, Frame* first,
                      Frame* second);

// A three-channel view of a packed RGB plane (width / 3 pixels).
WImageViewC<unsigned char, 3> MapImagePlaneToRGB(const WImageViewC<unsigned char, 1>& plane);

// The Y, U and V planes of a packed 4:2:0 buffer (Y, then U, then V, rows
// without padding). INVALID_ARGUMENT for odd or non-positive sizes; the
// buffer must be non-null (fatal).
util::StatusOr<PlaneViews> MapYUV420PBufferToYUVImages(int y_width, int y_height,
                                                       unsigned char* buffer);

}  // namespace vr_pelton

#endif  // VR_PELTON_STITCH_STEREO_CAMERA_FRAME_STITCHER_H_
