/*
 * Changes size, pixel format, colour range and orientation of decoded frames. The public Init and
 * Process check the stream counts before handing over to a processor's own implementation, which
 * may then index its inputs freely. ScaleFrameProcessor settles the final size and range once in
 * Init, builds an swscale context from them, and holds later frames to those sizes. FrameResampler
 * wraps it with one reused output frame and steps aside when nothing changes. FrameTurner does the
 * same for quarter and half turns through TurnPlane, and the last two functions bridge frames to
 * WImage.
 */
#include "vr/pelton/editor/ffmpeg/frame_processor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "base/stringprintf.h"
#include "glog/logging.h"
#include "vr/pelton/editor/ffmpeg/codec_threads.h"

namespace vr_pelton {
namespace {

// Builds a context through named options because the ranges and the thread count have to be in
// place before sws_init_context runs. The first option refused, or a failed init, frees the
// half-built context and gives null; otherwise the caller owns the result.
SwsContext* CreateSwsContext(int in_w, int in_h, AVPixelFormat in_fmt, bool in_full, int out_w,
                             int out_h, AVPixelFormat out_fmt, bool out_full, int flags) {
  SwsContext* context = sws_alloc_context();
  if (context == nullptr) return nullptr;
  // The thread count follows the larger picture on each axis: scaling 1920x1080 to 640x1440 is
  // counted as 1920x1440.
  const int threads = ScaleThreads(std::max(in_w, out_w), std::max(in_h, out_h));
  if (av_opt_set_int(context, "srcw", in_w, 0) < 0 ||
      av_opt_set_int(context, "srch", in_h, 0) < 0 ||
      av_opt_set_int(context, "src_format", in_fmt, 0) < 0 ||
      av_opt_set_int(context, "src_range", in_full ? 1 : 0, 0) < 0 ||
      av_opt_set_int(context, "dstw", out_w, 0) < 0 ||
      av_opt_set_int(context, "dsth", out_h, 0) < 0 ||
      av_opt_set_int(context, "dst_format", out_fmt, 0) < 0 ||
      av_opt_set_int(context, "dst_range", out_full ? 1 : 0, 0) < 0 ||
      av_opt_set_int(context, "sws_flags", flags, 0) < 0 ||
      av_opt_set_int(context, "threads", threads, 0) < 0 ||
      sws_init_context(context, nullptr, nullptr) < 0) {
    sws_freeContext(context);
    return nullptr;
  }
  return context;
}

// Formats whose samples have a range to speak of; RGB and the like are full
// range by nature, and swscale ignores a range given for them.
bool HasColorRange(AVPixelFormat fmt) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(fmt);
  // A format without a descriptor, AV_PIX_FMT_NONE among them, counts as having no range.
  return desc != nullptr && (desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) == 0;
}

std::string PixelFormatName(AVPixelFormat fmt) {
  const char* name = av_get_pix_fmt_name(fmt);
  // FFmpeg has no name for an unknown format, and building a string from null is undefined, so the
  // number stands in.
  return name != nullptr ? name : "pixel format " + std::to_string(static_cast<int>(fmt));
}

// Half away from zero.
double RoundHalfAway(double v) { return v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5); }

}  // namespace

util::Status FrameProcessor::Init(const std::vector<VideoInfo>& inputs) {
  util::Status status = ValidateNumVideoInputs(static_cast<int>(inputs.size()));
  if (!status.ok()) return status;
  return InitImpl(inputs);
}

util::Status FrameProcessor::Process(const std::vector<AVDatagram*>& inputs,
                                     const std::vector<AVDatagram*>& outputs) {
  util::Status status = ValidateNumVideoInputsOutputs(static_cast<int>(inputs.size()),
                                                      static_cast<int>(outputs.size()));
  if (!status.ok()) return status;
  return ProcessImpl(inputs, outputs);
}

util::Status ScaleFrameProcessor::ValidateNumVideoInputs(int num_inputs) const {
  if (num_inputs != 1) {
    return util::InvalidArgumentError(StringPrintf(
        "ScaleFrameProcessor operates on 1 input video stream. %d specified.", num_inputs));
  }
  return util::OkStatus();
}

util::Status ScaleFrameProcessor::ValidateNumVideoInputsOutputs(int num_inputs,
                                                                int num_outputs) const {
  if (num_inputs != 1 || num_outputs != 1) {
    return util::FailedPreconditionError(StringPrintf(
        "ScaleFrameProcessor operates on 1 inframe and 1 outframe. %d inframes and %d outframes "
        "specified",
        num_inputs, num_outputs));
  }
  return util::OkStatus();
}

// Formats are compared as they are given, so yuvj420p to yuv420p counts as a conversion. So does a
// width or height of 0, which is not resolved to the input's size here.
bool ScaleFrameProcessor::IsScaleANoop(const Options& options, const VideoInfo& input) {
  return options.width == input.width && options.height == input.height &&
         options.pix_fmt == input.pix_fmt &&
         (options.color_range == AVCOL_RANGE_UNSPECIFIED ||
          IsStudioSwing(options.color_range) == IsStudioSwing(input.color_range));
}

util::Status ScaleFrameProcessor::InitImpl(const std::vector<VideoInfo>& inputs) {
  if (initialized_) return util::FailedPreconditionError("ScaleFrameProcessor is already initialized");
  if (sws_ != nullptr) return util::FailedPreconditionError("Init() was already called");
  input_ = inputs[0];
  // The range goes to swscale as an option beside a plain format rather than
  // as a YUVJ format, so that formats without a YUVJ twin (10-bit, 4:2:2 of
  // higher depths) keep their range too. An unspecified output range is the
  // input's: the pixels written are then in the range the output reports.
  AVPixelFormat in_fmt = ConvertToNonJpegPixelFormat(input_.pix_fmt).value();
  // A YUVJ input differs from its plain format, and that alone marks it as full range: yuvj420p
  // becomes yuv420p with in_full true even when color_range is unspecified.
  const bool in_full = input_.color_range == AVCOL_RANGE_JPEG || in_fmt != input_.pix_fmt;
  const AVColorRange out_range =
      options_.color_range != AVCOL_RANGE_UNSPECIFIED ? options_.color_range : input_.color_range;
  AVPixelFormat out_fmt = ConvertToNonJpegPixelFormat(options_.pix_fmt).value();
  const bool out_full = out_range == AVCOL_RANGE_JPEG || out_fmt != options_.pix_fmt;
  if (options_.color_range == AVCOL_RANGE_JPEG && out_fmt != AV_PIX_FMT_NONE &&
      !HasColorRange(out_fmt)) {
    return ConvertToJpegPixelFormat(out_fmt).status();
  }
  // The sizes are worked out for the picture as shown and stored turned
  // back: the stored pixels stay as they are and only their count changes.
  util::StatusOr<int> turn = options_.displayed_size ? DisplayTurnDegrees(input_) : 0;
  // A refused matrix holds no degrees, so ok() is tested before the value is read. A half turn
  // leaves width and height in their places and needs no swap.
  const bool quarter_turn = turn.ok() && (*turn == 90 || *turn == 270);
  const int32_t shown_width = quarter_turn ? input_.height : input_.width;
  const int32_t shown_height = quarter_turn ? input_.width : input_.height;
  // Each side falls back by itself, and to the shown size: a 1920x1080 input turned by 90 degrees
  // gives 1080 for a missing width and 1920 for a missing height.
  if (options_.width <= 0) options_.width = shown_width;
  if (options_.height <= 0) options_.height = shown_height;
  if (input_.width < 1 || input_.height < 1 || options_.width < 1 || options_.height < 1) {
    return util::InvalidArgumentError("Height and width parameters must all be positive");
  }
  if (in_fmt == AV_PIX_FMT_NONE || out_fmt == AV_PIX_FMT_NONE) {
    return util::InvalidArgumentError("Input and output pixel formats must be set");
  }
  if (!sws_isSupportedInput(in_fmt)) {
    return util::InvalidArgumentError("Video frames of pixel format " + PixelFormatName(in_fmt) +
                                      " cannot be converted");
  }
  if (!sws_isSupportedOutput(out_fmt)) {
    return util::InvalidArgumentError("Video frames cannot be converted to pixel format " +
                                      PixelFormatName(out_fmt));
  }
  if (options_.keep_aspect_ratio) {
    double sar = input_.sample_aspect_ratio.den != 0
                     ? static_cast<double>(input_.sample_aspect_ratio.num) /
                           input_.sample_aspect_ratio.den
                     : 0.0;
    // A ratio of 0/1, which is FFmpeg's unknown, a zero denominator and a negative ratio all end
    // up as square pixels.
    if (!(sar > 0)) sar = 1.0;
    const double stored_aspect = input_.width * sar / input_.height;
    const double aspect = quarter_turn ? 1.0 / stored_aspect : stored_aspect;
    // The requested size is a box, and the side too long for the aspect is recomputed. Halving,
    // rounding and doubling makes it even. For 1440x1080 with 4:3 pixels the aspect is 1.778, so a
    // 1280x1280 box keeps its width and gets height 2 * 360 = 720.
    if (static_cast<double>(options_.width) / options_.height > aspect) {
      options_.width = static_cast<int32_t>(2 * RoundHalfAway(options_.height * aspect * 0.5));
    } else {
      options_.height = static_cast<int32_t>(2 * RoundHalfAway(options_.width / aspect * 0.5));
    }
    // Rounding can bring a side down to 0: a 1x1 box with aspect 2 gives a height of 2 *
    // round(0.25) = 0.
    if (options_.width < 1 || options_.height < 1) {
      return util::InvalidArgumentError("Height and width parameters must all be positive");
    }
  }
  // From here on options_ holds the stored size, which the context, the reported output and the
  // frame checks in ProcessImpl use. A shown size of 540x960 becomes 960x540.
  if (quarter_turn) std::swap(options_.width, options_.height);
  SwsContext* context = CreateSwsContext(input_.width, input_.height, in_fmt, in_full,
                                         options_.width, options_.height, out_fmt, out_full,
                                         options_.sws_flags);
  if (context == nullptr) {
    return util::FailedPreconditionError("Failed to create SwsContext for rescaling");
  }
  sws_ = std::make_unique<SwsContextDeleter>(context);
  output_ = VideoInfo();
  output_.width = options_.width;
  output_.height = options_.height;
  // The plain format is reported and color_range carries the range, so a yuvj420p request is
  // reported as yuv420p with AVCOL_RANGE_JPEG.
  output_.pix_fmt = out_fmt;
  output_.color_range = out_full ? AVCOL_RANGE_JPEG : out_range;
  // Keeping the aspect has already worked the pixel shape into the size, so passing the input's
  // ratio on would stretch the picture a second time.
  output_.sample_aspect_ratio =
      options_.keep_aspect_ratio ? AVRational{0, 1} : input_.sample_aspect_ratio;
  if (options_.displayed_size) {
    output_.has_display_matrix = input_.has_display_matrix;
    output_.display_matrix = input_.display_matrix;
  }
  // This has to wait until the sizes are final, since a width still at 0 would not match the
  // input's.
  noop_ = IsScaleANoop(options_, input_);
  initialized_ = true;
  return util::OkStatus();
}

util::Status ScaleFrameProcessor::ProcessImpl(const std::vector<AVDatagram*>& inputs,
                                              const std::vector<AVDatagram*>& outputs) {
  if (!initialized_) return util::FailedPreconditionError("ScaleFrameProcessor is not initialized");
  if (sws_ == nullptr) return util::FailedPreconditionError("Init() was not successfully called");
  AVDatagram* in = inputs[0];
  AVDatagram* out = outputs[0];
  if (!in->isDecoded()) return util::FailedPreconditionError("input frame must be allocated");
  if (!out->isDecoded()) return util::FailedPreconditionError("output frame must be allocated");
  const AVFrame* src = *in->GetFrame();
  AVFrame* dst = *out->GetFrame();
  // The context is built for one pair of sizes, so a stream that changes its picture size midway
  // is refused here.
  if (src->width != input_.width || src->height != input_.height) {
    return util::InvalidArgumentError(
        "Input frame's dimensions does not match configured dimensions");
  }
  if (dst->width != options_.width || dst->height != options_.height) {
    return util::InvalidArgumentError(
        "Output frame's dimensions does not match configured dimensions");
  }
  // Without a change the frames trade places and no pixels are copied; the input datagram is left
  // with the output's former frame. The checks above still apply, so the output must be allocated
  // even then.
  if (noop_) {
    out->SwapFrame(in);
    return util::OkStatus();
  }
  // sws_scale_frame is the entry that spreads the work over swscale's
  // threads; it takes the formats from the context, not from the frames.
  const int result = sws_scale_frame(sws_->get(), dst, src);
  if (result < 0) {
    return util::FailedPreconditionError("Failed during sws_scale conversion: " +
                                         AVErrorToStr(result));
  }
  return util::OkStatus();
}

util::Status FrameResampler::Init(const ScaleFrameProcessor::Options& options,
                                  const VideoInfo& input) {
  // scale_ stays null in this case, which is how Resample knows to return the input's own frame.
  if (ScaleFrameProcessor::IsScaleANoop(options, input)) {
    initialized_ = true;
    return util::OkStatus();
  }
  scale_ = std::make_unique<ScaleFrameProcessor>(options);
  util::Status status = scale_->Init({input});
  if (!status.ok()) return status;
  // Process refuses an output whose size differs from the scaler's, so the options must already
  // name the final width and height; a 0 or an adjusted aspect would not match this buffer.
  status = output_.AllocateFrameBuffer(options.pix_fmt, options.width, options.height);
  if (!status.ok()) return status;
  // Set last, so that Resample keeps refusing after a failed Init.
  initialized_ = true;
  return util::OkStatus();
}

util::StatusOr<AVFrame**> FrameResampler::Resample(AVDatagram* input) {
  if (!initialized_) return util::FailedPreconditionError("FrameResampler not initialized");
  if (scale_ == nullptr) return input->GetFrame();
  // A consumer may still hold a reference to the previous result (an encoder
  // with frames in flight): then the next result gets a buffer of its own
  // rather than overwriting pixels that are still to be read.
  if (!av_frame_is_writable(*output_.GetFrame())) {
    // The replacement takes its format and size from the frame it replaces, which keeps it
    // matching what the scaler was set up for.
    const AVFrame* old = *output_.GetFrame();
    util::Status status = output_.AllocateFrameBuffer(static_cast<AVPixelFormat>(old->format),
                                                      old->width, old->height);
    if (!status.ok()) return status;
  }
  util::Status status = scale_->Process({input}, {&output_});
  if (!status.ok()) return status;
  return output_.GetFrame();
}

// A 3x2 plane with rows abc and def becomes da, eb, fc at 90 degrees, fed, cba at 180, and cf, be,
// ad at 270. A value other than 0, 90 or 180 is handled as 270. The two planes must not overlap,
// because source pixels are still read after output rows have been written.
void TurnPlane(const uint8_t* src, int src_stride, int width, int height, int degrees,
               uint8_t* dst, int dst_stride) {
  // The row is widened to 64 bits before the multiplication, so that the offset into a large plane
  // does not overflow an int.
  auto at = [&](int x, int y) { return src[int64_t{y} * src_stride + x]; };
  if (degrees == 0 || degrees == 180) {
    for (int y = 0; y < height; ++y) {
      uint8_t* row = dst + int64_t{y} * dst_stride;
      if (degrees == 0) {
        // Rows are copied singly because the strides may differ; padding beyond width is left
        // alone.
        std::memcpy(row, src + int64_t{y} * src_stride, static_cast<size_t>(width));
        continue;
      }
      const uint8_t* from = src + int64_t{height - 1 - y} * src_stride;
      for (int x = 0; x < width; ++x) row[x] = from[width - 1 - x];
    }
    return;
  }
  // A quarter turn reads columns: blocks keep both sides in the cache.
  constexpr int kBlock = 64;
  const int out_width = height, out_height = width;
  for (int by = 0; by < out_height; by += kBlock) {
    for (int bx = 0; bx < out_width; bx += kBlock) {
      // Blocks at the edges are cut short: 100 columns are walked as 0 to 63 and 64 to 99.
      const int ey = std::min(by + kBlock, out_height), ex = std::min(bx + kBlock, out_width);
      for (int y = by; y < ey; ++y) {
        uint8_t* row = dst + int64_t{y} * dst_stride;
        for (int x = bx; x < ex; ++x) {
          // Clockwise, the stored row height-1-x becomes the shown column x;
          // counter-clockwise, the stored row x does, read from the right.
          row[x] = degrees == 90 ? at(y, height - 1 - x) : at(width - 1 - y, x);
        }
      }
    }
  }
}

util::Status FrameTurner::Init(const VideoInfo& stored) {
  util::StatusOr<int> degrees = DisplayTurnDegrees(stored);
  if (!degrees.ok()) return degrees.status();
  degrees_ = *degrees;
  width_ = stored.width;
  height_ = stored.height;
  // No buffer is needed without a turn, since Turn then returns the frame it was given.
  if (degrees_ == 0) return util::OkStatus();
  LOG(INFO) << "The pictures of " << stored.file_path << " are turned clockwise by " << degrees_
            << " degrees, as its display matrix has players show them";
  const bool quarter = degrees_ == 90 || degrees_ == 270;
  return turned_.AllocateFrameBuffer(AV_PIX_FMT_YUV420P, quarter ? height_ : width_,
                                     quarter ? width_ : height_);
}

util::StatusOr<const AVFrame*> FrameTurner::Turn(const AVFrame* frame) {
  // This comes before the checks, so without a turn a frame of another size or format, or a null
  // one, passes through unchanged.
  if (degrees_ == 0) return frame;
  if (frame == nullptr || frame->width != width_ || frame->height != height_ ||
      (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P)) {
    return util::FailedPreconditionError(
        "FrameTurner: the frame is not the 4:2:0 picture it was set up for");
  }
  AVFrame* out = *turned_.GetFrame();
  for (int plane = 0; plane < 3; ++plane) {
    // Chroma sides round up, as FFmpeg lays out 4:2:0, so that the last column and row of an
    // odd-sized picture are turned too: a width of 5 has 3 chroma columns.
    const int w = plane == 0 ? width_ : (width_ + 1) / 2;
    const int h = plane == 0 ? height_ : (height_ + 1) / 2;
    TurnPlane(frame->data[plane], frame->linesize[plane], w, h, degrees_, out->data[plane],
              out->linesize[plane]);
  }
  return static_cast<const AVFrame*>(out);
}

// The format is not checked, so the caller must pass 8-bit planar 4:2:0. Halving rounds down: a
// 5x5 frame is viewed with 2x2 chroma, leaving out its third column and row.
void AVFrameToWimageView(const AVFrame* frame, std::array<WImageViewC<uint8_t, 1>, 3>* planes) {
  (*planes)[0] = WImageViewC<uint8_t, 1>(frame->data[0], frame->width, frame->height,
                                         frame->linesize[0]);
  (*planes)[1] = WImageViewC<uint8_t, 1>(frame->data[1], frame->width / 2, frame->height / 2,
                                         frame->linesize[1]);
  (*planes)[2] = WImageViewC<uint8_t, 1>(frame->data[2], frame->width / 2, frame->height / 2,
                                         frame->linesize[2]);
}

void AVFrameToRGBWimageBuffer(const AVFrame* frame, WImageBufferC<uint8_t, 3>* image) {
  image->Allocate(frame->width, frame->height);
  // linesize may include padding after the pixels, so the image is copied by rows, three bytes to
  // a pixel, and not as one block.
  for (int r = 0; r < frame->height; ++r) {
    std::memcpy(image->Row(r), frame->data[0] + int64_t{r} * frame->linesize[0],
                static_cast<size_t>(frame->width) * 3);
  }
}

}  // namespace vr_pelton
