// Reprojects the frames of one input camera (one eye of a stereo video or
// photo) into the image of one output camera. Once per camera rotation it
// builds a subsampled coordinate map (for each output position: the input
// pixel to sample and how strongly to fade toward the background), then warps
// every plane of every frame through that map with the warp kernels.
//
//   CameraFrameStitcher stitcher(options, *input, *input, *output);
//   RETURN_IF_ERROR(stitcher.SetOutputBuffer(out_frame));
//   stitcher.SetCameraRotation({0, 0.1, 0});       // map rebuilt at next Stitch
//   RETURN_IF_ERROR(stitcher.Stitch(0, in_frame));
//
// Sizes come from outside files, so a frame whose planes do not fit the
// output camera, a size the planar layouts cannot hold, or a failing warp
// give an error status; the output memory is then left as it was (or holds
// the background fill). One stitcher is used by one thread at a time; it
// owns a pool of min(hardware threads, 32) workers that build map rows while
// the calling thread waits, and fill the background and warp the chroma of a
// frame while the calling thread warps its luma.
#ifndef VR_PELTON_STITCH_CAMERA_FRAME_STITCHER_H_
#define VR_PELTON_STITCH_CAMERA_FRAME_STITCHER_H_

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "Eigen/Core"
#include "HalideRuntime.h"
#include "base/fork_excluded_memory.h"
#include "image/wimage/wimage.h"
#include "thread/threadpool.h"
#include "util/task/status.h"
#include "vr/pelton/sfm/generalized_camera.h"
#include "vr/pelton/stitch/frame.h"

namespace vr_pelton {

struct BackgroundFill;

// Reprojects input frames into an output frame, eye by eye.
class FrameStitcher {
 public:
  virtual ~FrameStitcher() = default;
  // The frame that the next Stitch calls write into. INVALID_ARGUMENT when
  // its planes do not fit the output camera.
  virtual util::Status SetOutputBuffer(const Frame& output) = 0;
  // Reprojects one input frame of eye `index` into the output frame. An
  // index the stitcher does not have is a programming error (fatal).
  virtual util::Status Stitch(int index, const Frame& input) = 0;
  // The rotation (angle-axis, radians) of the input camera for the frames
  // that follow.
  virtual void SetCameraRotation(const std::array<double, 3>& angle_axis) = 0;
  // Finishes the output.
  virtual void FlushOutput() = 0;
};

struct FrameStitcherOptions {
  // Width of the fades as a fraction: of the larger input image dimension at
  // input-image edges, of the smaller coordinate-map dimension at output
  // edges. 0 disables every fade width.
  double feathering = 0.1;
  // Fade toward the background near the edges of the input image (and of the
  // feather camera's image).
  bool feather_input_edges = true;
  // Fade near the edges of the output image (only top and bottom when the
  // output wraps around 360 degrees exactly once).
  bool feather_output_edges = true;
  // Fade rays out as they approach 90 degrees from the forward axis.
  bool feather_forward_hemisphere = true;
  // Studio-swing frames: luma background 16 instead of 0.
  bool studio_swing = false;
  // YUV input whose focal length, times 0.25, exceeds this fraction of the
  // output's is box-filtered down by whole octaves before the warp.
  double blur_threshold = 0.5;
  // Not available in this build: Stitch then answers UNIMPLEMENTED.
  bool high_quality_resampler = false;
  // The map's step is max(1, min(W, H) / divisor) output pixels; 0 or less
  // means one texel per output pixel (photos).
  int coordinate_map_divisor = 80;
  // Keep rays that point backward relative to the rotated input camera.
  bool include_rays_behind = false;
};

class CameraFrameStitcher : public FrameStitcher {
 public:
  // The cameras belong to the caller and must outlive the stitcher. The
  // feather camera also limits the output (the other eye's input camera, or
  // `input_camera` itself); it must have the input camera's image size.
  CameraFrameStitcher(const FrameStitcherOptions& options, const GeneralizedCamera& input_camera,
                      const GeneralizedCamera& feather_camera,
                      const GeneralizedCamera& output_camera);
  ~CameraFrameStitcher() override;

  CameraFrameStitcher(const CameraFrameStitcher&) = delete;
  CameraFrameStitcher& operator=(const CameraFrameStitcher&) = delete;

  util::Status SetOutputBuffer(const Frame& output) override;
  // Only eye 0.
  util::Status Stitch(int index, const Frame& input) override;
  // Marks the map for a rebuild at the next Stitch unless all three
  // components equal the current ones.
  void SetCameraRotation(const std::array<double, 3>& angle_axis) override;
  void FlushOutput() override {}

  // Whether the covered part of the output is less than half of it, so that
  // frames are filled with background and warped only inside the covered box.
  bool ShouldCrop() const;

  // The map's step in output pixels and its size in texels.
  int scale() const { return scale_; }
  int map_width() const { return map_width_; }
  int map_height() const { return map_height_; }
  // Texel (i, j): input x, input y, fade F (output = (1 - F²)·(sample - B) + B).
  // Valid after the first Stitch.
  const float* texel(int i, int j) const {
    return &coordinate_map_[(static_cast<size_t>(j) * map_width_ + i) * 3];
  }
  // How many times the map has been built.
  int64_t map_updates() const { return map_updates_; }
  // The covered box in output pixels (inclusive), after the first Stitch.
  std::array<int, 4> covered_box() const { return {xmin_, xmax_, ymin_, ymax_}; }

 private:
  // A warp-kernel buffer descriptor with its own dimensions; get() points
  // the descriptor at them (copies would point at the original's).
  struct Buffer {
    halide_buffer_t raw = {};
    halide_dimension_t dim[3] = {};
    halide_buffer_t* get() {
      raw.dim = dim;
      return &raw;
    }
  };

  void UpdateCoordinateMap();
  void FillMapRow(int j);
  util::Status BuildInputBuffers(const Frame& input);
  void BuildOutputBuffers();
  util::Status Warp();

  const FrameStitcherOptions options_;
  const GeneralizedCamera& input_camera_;
  const GeneralizedCamera& feather_camera_;
  const GeneralizedCamera& output_camera_;

  FrameFormat format_ = YUV420P;
  int32_t luma_only_ = 0;
  bool has_output_ = false;
  std::array<Frame::Plane, 3> output_planes_;
  WImageBufferC<uint8_t, 1> blur_buffers_[3];

  std::vector<Buffer> input_buffers_;
  std::vector<Buffer> output_buffers_;
  // The background around a cropped warp, written beside the warp.
  std::vector<BackgroundFill> fills_;
  Buffer coordinate_buffer_;

  std::array<double, 3> rotation_ = {0, 0, 0};
  Eigen::Matrix3d rotation_matrix_ = Eigen::Matrix3d::Identity();

  int scale_ = 1;
  int map_width_ = 0;
  int map_height_ = 0;
  std::vector<float, ForkExcludedAllocator<float>> coordinate_map_;
  bool map_dirty_ = true;
  int64_t map_updates_ = 0;
  int xmin_ = 0, xmax_ = 0, ymin_ = 0, ymax_ = 0;

  std::unique_ptr<ThreadPool> pool_;
};

// The fade weight of position (x, y) in a w × h image with fades f wide:
// 1 inside, falling toward 0 at the edges (faster in the corners, where the
// two fades add), 0 outside. 1 everywhere when f ≤ 0.
float GetFeatherMask(float w, float h, float x, float y, float f);

// Halves an 8-bit image with a 2 × 2 box filter into `dst` (allocated at
// ((width + 1) / 2) × ((height + 1) / 2)); the last row and column stand in
// where a block runs past the edge.
void BoxHalfSize(const WImageC<uint8_t, 1>& src, WImageBufferC<uint8_t, 1>* dst);

}  // namespace vr_pelton

#endif  // VR_PELTON_STITCH_CAMERA_FRAME_STITCHER_H_
