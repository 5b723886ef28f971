/*
 * Turns a preview request into a Base64 JPEG in stages, reusing as much of the previous call's
 * state as still applies. Render first brings the decoders in line with the files, then the
 * processor in line with the sized options, and only then looks for a repeated position, because
 * either change discards the cached picture. Otherwise it seeks, reads one frame per input,
 * processes it or takes the first input as it is, converts to full range, turns it upright and
 * encodes it. PreviewProcessorOptions keeps no state and decides the size a processor is built
 * for.
 */
#include "vr/pelton/editor/util/frame_preview_renderer.h"

#include <array>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "image/wimage/portable_io/wimage_io.h"
#include "vr/pelton/editor/ffmpeg/frame_processor.h"
#include "vr/pelton/editor/output_resolution.h"
#include "vr/pelton/editor/util/frame_processor_factory.h"

namespace vr_pelton {
namespace lathe {
namespace {

constexpr int kPreviewJpegQuality = 80;

// `text`: the failure's message, keeping its space and code so that the
// editor's own codes (a file that cannot be read) reach the caller.
util::Status Wrap(const util::Status& status, absl::string_view text) {
  return util::MakeStatus(status.error_space(), status.code(),
                          absl::StrCat(text, ": ", status.message()));
}

// A maximum too small to hold any picture of the frame's aspect leaves a
// side of 0, which the processors would read as a size left unset.
util::Status CheckPreviewSize(const GetFramePreviewRequest& request, int width, int height) {
  // Checked after the crop and aspect adjustments, so the message quotes both the requested
  // maximum and the size it led to.
  if (width >= 1 && height >= 1) return util::OkStatus();
  return util::InvalidArgumentError(absl::StrCat(
      "The maximum preview size ", request.max_output_width(), "x", request.max_output_height(),
      " is too small for an equirectangular frame of this stereo mode: it leaves ", width, "x",
      height, " pixels"));
}

}  // namespace

util::Status FramePreviewRenderer::PreviewProcessorOptions(const GetFramePreviewRequest& request,
                                                           FrameProcessorOptions* options,
                                                           bool* has_options) {
  *has_options = request.has_frame_processor_options();
  if (!*has_options) return util::OkStatus();
  *options = request.frame_processor_options();
  // With either maximum below 1 there is no limit to apply: the request's own output size stands,
  // and the processor type is not examined here.
  if (request.max_output_width() < 1 || request.max_output_height() < 1) return util::OkStatus();
  int w = request.max_output_width(), h = request.max_output_height();
  switch (options->processor_type()) {
    case FrameProcessorOptions::TYPE_SCALE: {
      ScaleFrameProcessorOptions* scale = options->mutable_scale_frame_processor_options();
      // The maximum goes in unchanged as a box to fit: a 320x160 clip with a 100x100 maximum comes
      // out as 100x50.
      scale->set_output_width(w);
      scale->set_output_height(h);
      return util::OkStatus();
    }
    case FrameProcessorOptions::TYPE_DIOPTRA: {
      DioptraFrameProcessorOptions* dioptra = options->mutable_dioptra_frame_processor_options();
      // Only an equirect output has its size normalized; other projections take the maximum as it
      // is. Normalization works on the full frame, so a 180 crop enters with twice its width:
      // 1000x1000 side by side becomes 2000x1000, then 2000x500 to reach 4:1.
      if (dioptra->output_projection_type() == PROJECTION_TYPE_EQUIRECT) {
        // Doubled in int64: a huge request must not wrap.
        if (dioptra->crop_mode() == CROP_MODE_180) w = static_cast<int>(std::min<int64_t>(2LL * w, INT32_MAX));
        util::Status s = NormalizeResolutionForFullEquirectOutput(dioptra->output_stereo_mode(), &w, &h);
        if (!s.ok()) return Wrap(s, "Failed to normalize resolution");
        s = CheckPreviewSize(request, w, h);
        if (!s.ok()) return s;
      }
      dioptra->set_output_width(w);
      dioptra->set_output_height(h);
      return util::OkStatus();
    }
    case FrameProcessorOptions::TYPE_STITCH: {
      StitchFrameProcessorOptions* stitch = options->mutable_stitch_frame_processor_options();
      // The same doubling and clamp as for the reprojection, but with no projection to check: a
      // width of 1500000000 would double to 3000000000 and is held at 2147483647. For 320x240
      // top-bottom without the crop, the result is 240x240.
      if (stitch->output_crop_mode() == CROP_MODE_180) w = static_cast<int>(std::min<int64_t>(2LL * w, INT32_MAX));
      util::Status s = NormalizeResolutionForFullEquirectOutput(stitch->output_stereo_mode(), &w, &h);
      if (!s.ok()) return Wrap(s, "Failed to normalize resolution");
      s = CheckPreviewSize(request, w, h);
      if (!s.ok()) return s;
      stitch->set_output_width(w);
      stitch->set_output_height(h);
      return util::OkStatus();
    }
    default:
      return util::InvalidArgumentError(absl::StrCat(
          "Unsupported frame processor type: ",
          FrameProcessorOptions::Type_Name(options->processor_type())));
  }
}

// These go together because the turner and the cached picture were made for this processor. The
// empty key stands for no processor. `last_position_` may stay, since an empty picture already
// rules out the repeat shortcut in Render.
void FramePreviewRenderer::DropProcessor() {
  processor_.reset();
  processor_key_.clear();
  turner_.reset();
  last_preview_.Clear();
}

util::Status FramePreviewRenderer::Render(const GetFramePreviewRequest& request, JpegImage* preview) {
  const std::vector<std::string> paths(request.input_video_paths().begin(),
                                       request.input_video_paths().end());
  // Examined before opening: a file replaced while it is opened is taken as
  // changed at the next request and opened again.
  std::vector<FileVersion> versions;
  for (const std::string& path : paths) versions.push_back(FileVersion::Of(path));
  // True on the first call, when the list of paths differs in content or order, or when a file
  // behind an unchanged path is another one. The processor goes too, as it was initialized from
  // the old inputs.
  if (decoders_ == nullptr || decoders_->GetVideoFilePaths() != paths || versions != versions_) {
    DropProcessor();
    FfmpegDecoder::Options decoder_options;
    decoder_options.types_to_decode = {AVMEDIA_TYPE_VIDEO};
    decoder_options.decoded_only = true;
    // Opened into a local, so a failure leaves the old decoders and their versions in place as a
    // matching pair, and a later request for the old clip needs no reopening.
    auto decoders = std::make_unique<SynchronizedDecoderList>();
    util::Status s = decoders->Init(decoder_options, paths);
    if (!s.ok()) return Wrap(s, "Failed to create decoder for FramePreview");
    decoders_ = std::move(decoders);
    versions_ = std::move(versions);
  }
  util::StatusOr<VideoInfo> input_info = decoders_->GetVideoInfo();
  if (!input_info.ok()) return input_info.status();

  FrameProcessorOptions options;
  bool has_options = false;
  util::Status s = PreviewProcessorOptions(request, &options, &has_options);
  if (!s.ok()) return s;
  // Taken from the options after sizing, so a new maximum size also leads to a new processor.
  const std::string key = has_options ? options.DebugString() : std::string();
  // Options whose text is empty would match the key for no processor; the second test still gets a
  // processor built for them.
  if (key != processor_key_ || (has_options && processor_ == nullptr)) {
    DropProcessor();
    if (has_options) {
      util::StatusOr<std::unique_ptr<VrFrameProcessor>> created = CreateFrameProcessor(options, true);
      if (!created.ok()) return Wrap(created.status(), "Failed to create FrameProcessor for FramePreview");
      processor_ = std::move(*created);
      processor_key_ = key;
      // Each input's own: the eyes may be stored turned differently.
      util::StatusOr<std::vector<VideoInfo>> infos = decoders_->GetVideoInfos();
      if (!infos.ok()) return infos.status();
      s = processor_->Init(*infos);
      if (!s.ok()) {
        // Without this the stored key would match at the next request, and a processor whose Init
        // had failed would be used.
        DropProcessor();
        return util::Annotate(s, "Failed to initialize FrameProcessor for FramePreview");
      }
    }
  }

  // The comparison is exact. A changed file or processor has cleared the picture by now, so the
  // same position is then rendered afresh.
  if (request.position() == last_position_ && !last_preview_.jpeg_data().empty()) {
    *preview = last_preview_;
    return util::OkStatus();
  }
  // The position is recorded and the old picture cleared before anything below can fail. After a
  // failure the picture stays empty, so asking for the same position tries again instead of
  // returning an outdated image.
  last_position_ = request.position();
  last_preview_.Clear();

  s = decoders_->Seek(request.position());
  if (!s.ok()) return Wrap(s, "Failed to Seek in FramePreviewProvider");
  // Sized up front, because the pointers taken below would dangle if the vector grew.
  std::vector<AVDatagram> inputs(decoders_->NumDecoders());
  std::vector<AVDatagram*> input_ptrs;
  for (AVDatagram& d : inputs) input_ptrs.push_back(&d);
  s = decoders_->Read(input_ptrs);
  if (!s.ok()) return Wrap(s, "Failed to Seek in FramePreviewProvider");

  AVDatagram output;
  VideoInfo output_info;
  if (processor_ != nullptr) {
    const std::vector<VideoInfo> outputs = processor_->GetOutputVideoInfos();
    if (outputs.size() != 1) {
      return util::FailedPreconditionError(absl::StrFormat(
          "FramePreviewProvider operates on 1 output_video_info. %d specified", outputs.size()));
    }
    output_info = outputs[0];
    s = output.AllocateFrameBuffer(AV_PIX_FMT_YUV420P, output_info.width, output_info.height);
    if (!s.ok()) return Wrap(s, "Failed to allocate output buffer in FramePreviewProvider");
    s = processor_->Process(input_ptrs, {&output});
    if (!s.ok()) return Wrap(s, "Failed to Process in FramePreviewProvider");
  } else {
    // Without a processor only the first input is shown, though all were read.
    output_info = *input_info;
    output.SwapFrame(&inputs[0]);
  }

  // The size stays that of the output; this step changes the pixel format and brings the colors to
  // the full range JPEG uses.
  ScaleFrameProcessor::Options jpeg_options;
  jpeg_options.width = output_info.width;
  jpeg_options.height = output_info.height;
  jpeg_options.pix_fmt = AV_PIX_FMT_YUV420P;
  jpeg_options.color_range = AVCOL_RANGE_JPEG;
  jpeg_options.sws_flags = SWS_BILINEAR;
  jpeg_options.keep_aspect_ratio = false;
  FrameResampler resampler;
  s = resampler.Init(jpeg_options, output_info);
  if (!s.ok()) return Wrap(s, "Failed to init JPEG color space resampler");
  util::StatusOr<AVFrame**> resampled = resampler.Resample(&output);
  if (!resampled.ok()) return resampled.status();

  // A display matrix left on the picture (the input's, or the scale
  // processor's, which keeps it) is applied here, as a player applies it.
  // One that is no plain turn (a mirror) is left alone, as the video
  // information leaves it.
  const AVFrame* shown = **resampled;
  if (output_info.has_display_matrix) {
    // Kept until DropProcessor, so the matrix is examined once, not for each picture, even when
    // the outcome is the turner that does nothing.
    if (turner_ == nullptr) {
      turner_ = std::make_unique<FrameTurner>();
      if (!DisplayTurnDegrees(output_info).ok() || !turner_->Init(output_info).ok()) {
        turner_ = std::make_unique<FrameTurner>();  // turns by nothing
      }
    }
    util::StatusOr<const AVFrame*> turned = turner_->Turn(shown);
    if (!turned.ok()) return turned.status();
    shown = *turned;
  }

  std::array<WImageViewC<uint8_t, 1>, 3> planes;
  AVFrameToWimageView(shown, &planes);
  std::string jpeg;
  if (!WImageIO::EncodeJPEGYUV420(planes[0], planes[1], planes[2], kPreviewJpegQuality, &jpeg)) {
    return util::FailedPreconditionError("Failed to Encode image in FramePreviewProvider");
  }
  // Read from the luma plane after the turn, so a clip stored 80x160 and shown sideways reports
  // 160x80.
  preview->set_width(planes[0].Width());
  preview->set_height(planes[0].Height());
  preview->set_jpeg_data(absl::Base64Escape(jpeg));
  // Cached as the last step, so that only a fully encoded picture can be answered again.
  last_preview_ = *preview;
  return util::OkStatus();
}

}  // namespace lathe
}  // namespace vr_pelton
