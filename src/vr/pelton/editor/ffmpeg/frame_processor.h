// The per-frame transformation of the video pipeline. A `FrameProcessor` is
// told the VideoInfo of its inputs, reports the VideoInfo of its outputs and
// turns input datagrams into output datagrams; the caller allocates the
// output frames at the reported size and format, and the processor writes
// into them or swaps frames. `ScaleFrameProcessor` changes size, pixel format
// and colour range through libswscale; `FrameResampler` brings frames to one
// fixed size and format for a consumer (the encoder, the preview).
//
//   ScaleFrameProcessor scale({1920, 1920, AV_PIX_FMT_YUV420P, AVCOL_RANGE_UNSPECIFIED,
//                              SWS_BILINEAR, /*keep_aspect_ratio=*/true});
//   util::Status s = scale.Init({decoder.GetVideoInfo()});
//   out.AllocateFrameBuffer(AV_PIX_FMT_YUV420P, scale.GetOutputVideoInfos()[0].width, ...);
//   s = scale.Process({&in}, {&out});
#ifndef VR_PELTON_EDITOR_FFMPEG_FRAME_PROCESSOR_H_
#define VR_PELTON_EDITOR_FFMPEG_FRAME_PROCESSOR_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "image/wimage/wimage.h"
#include "util/task/status.h"
#include "util/task/statusor.h"
#include "vr/pelton/editor/ffmpeg/video_info.h"

namespace vr_pelton {

class FrameProcessor {
 public:
  virtual ~FrameProcessor() = default;
  virtual util::Status ValidateNumVideoInputs(int num_inputs) const = 0;
  virtual util::Status ValidateNumVideoInputsOutputs(int num_inputs, int num_outputs) const = 0;
  // Meaningful after a successful Init.
  virtual std::vector<VideoInfo> GetOutputVideoInfos() const = 0;

  // Validates the input count, then initialises.
  util::Status Init(const std::vector<VideoInfo>& inputs);
  // Validates the counts, then processes one set of frames.
  util::Status Process(const std::vector<AVDatagram*>& inputs,
                       const std::vector<AVDatagram*>& outputs);

 protected:
  virtual util::Status InitImpl(const std::vector<VideoInfo>& inputs) = 0;
  virtual util::Status ProcessImpl(const std::vector<AVDatagram*>& inputs,
                                   const std::vector<AVDatagram*>& outputs) = 0;
};

// Owns one swscale context.
class SwsContextDeleter {
 public:
  explicit SwsContextDeleter(SwsContext* context) : context_(context) {}
  ~SwsContextDeleter() { sws_freeContext(context_); }
  SwsContextDeleter(const SwsContextDeleter&) = delete;
  SwsContextDeleter& operator=(const SwsContextDeleter&) = delete;
  SwsContext* get() const { return context_; }

 private:
  SwsContext* context_;
};

class ScaleFrameProcessor : public FrameProcessor {
 public:
  struct Options {
    // 0 or less takes the input's.
    int32_t width = 0;
    int32_t height = 0;
    AVPixelFormat pix_fmt = AV_PIX_FMT_NONE;
    // Unspecified keeps the input's, converting or not: the output's pixels
    // are always in the range its VideoInfo reports.
    AVColorRange color_range = AVCOL_RANGE_UNSPECIFIED;
    // SWS_BILINEAR, SWS_BICUBIC, ...
    int32_t sws_flags = SWS_BICUBIC;
    // Shrinks one output side (to an even size) so that the input's display
    // aspect is kept.
    bool keep_aspect_ratio = false;
    // The size above is that of the picture players show: an input whose
    // display matrix turns it by 90 or 270 degrees is written at the size
    // swapped, still stored sideways, and the output keeps the matrix, so
    // that it plays at the size asked for. The aspect kept is the shown
    // picture's. A matrix that is no plain turn (a mirror) counts as none.
    bool displayed_size = false;
  };

  explicit ScaleFrameProcessor(const Options& options) : options_(options) {}

  util::Status ValidateNumVideoInputs(int num_inputs) const override;
  util::Status ValidateNumVideoInputsOutputs(int num_inputs, int num_outputs) const override;
  std::vector<VideoInfo> GetOutputVideoInfos() const override { return {output_}; }

  // True when converting would change nothing: same size and format, and a
  // colour range that is unspecified or the same swing as the input's (an
  // unspecified range is limited range to swscale too).
  static bool IsScaleANoop(const Options& options, const VideoInfo& input);

 protected:
  util::Status InitImpl(const std::vector<VideoInfo>& inputs) override;
  util::Status ProcessImpl(const std::vector<AVDatagram*>& inputs,
                           const std::vector<AVDatagram*>& outputs) override;

 private:
  Options options_;
  bool initialized_ = false;
  VideoInfo input_;
  VideoInfo output_;
  bool noop_ = false;
  std::unique_ptr<SwsContextDeleter> sws_;
};

// Converts frames to one fixed size, format and range, reusing one output
// frame: each Resample overwrites the previous result.
class FrameResampler {
 public:
  // Pass the exact output size (no aspect keeping): the output frame is
  // allocated from the options as given.
  util::Status Init(const ScaleFrameProcessor::Options& options, const VideoInfo& input);
  // The slot holding the converted frame: the resampler's own, or the
  // input's when nothing needs converting.
  util::StatusOr<AVFrame**> Resample(AVDatagram* input);

 private:
  std::atomic<bool> initialized_{false};
  AVDatagram output_;
  std::unique_ptr<ScaleFrameProcessor> scale_;
};

// Turns 8-bit planar 4:2:0 frames clockwise by 0, 90, 180 or 270 degrees,
// as players show a stream with a display matrix, into one reused frame.
// For the processors whose output drops the matrix (the reprojections).
//
//   FrameTurner turner;
//   util::Status s = turner.Init(info);          // info: the decoder's
//   util::StatusOr<const AVFrame*> shown = turner.Turn(converted_frame);
class FrameTurner {
 public:
  // The turn of `stored`'s display matrix (DisplayTurnDegrees, whose refusal
  // of a mirroring or other matrix is returned); frames come at its size.
  util::Status Init(const VideoInfo& stored);
  int degrees() const { return degrees_; }
  // `frame` itself without a turn; otherwise the turner's own frame, which
  // the next call overwrites. FAILED_PRECONDITION for a frame of another
  // size than the one Init was given, or not 4:2:0 planar.
  util::StatusOr<const AVFrame*> Turn(const AVFrame* frame);

 private:
  int degrees_ = 0;
  int width_ = 0;
  int height_ = 0;
  AVDatagram turned_;
};

// Copies one 8-bit plane of `width` x `height` turned clockwise by `degrees`
// (0, 90, 180 or 270) into `dst`, which is height x width for quarter turns.
void TurnPlane(const uint8_t* src, int src_stride, int width, int height, int degrees,
               uint8_t* dst, int dst_stride);

// Views of the three planes of a planar 4:2:0 frame (chroma at half width and
// height, integer division); they point into the frame and own nothing.
void AVFrameToWimageView(const AVFrame* frame, std::array<WImageViewC<uint8_t, 1>, 3>* planes);
// Copies plane 0 of a packed three-byte-per-pixel frame into `image`.
void AVFrameToRGBWimageBuffer(const AVFrame* frame, WImageBufferC<uint8_t, 3>* image);

}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_FFMPEG_FRAME_PROCESSOR_H_
