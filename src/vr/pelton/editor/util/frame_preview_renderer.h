// The pixels of a frame preview: decodes the frame at a relative position of
// the request's videos, runs it through the frame processor the request
// names (sized to the preview) and encodes it as a full-range 4:2:0 JPEG.
// The picture is shown as players show it: turned by the display matrix of a
// clip stored sideways or upside down (with no processor, or a scale
// processor, which keeps the matrix; a reprojection turns it itself).
// Decoders and the processor stay open between calls while the paths name the
// same files (the same file on disk, unchanged: a clip renamed over a path is
// opened anew) and the processor's options stay the same, so scrubbing only
// seeks and decodes; a repeated position answers the last picture again.
//
//   FramePreviewRenderer renderer;
//   JpegImage preview;
//   util::Status s = renderer.Render(request, &preview);  // Base64 JPEG
//
// One thread at a time (the preview provider's worker).
#ifndef VR_PELTON_EDITOR_UTIL_FRAME_PREVIEW_RENDERER_H_
#define VR_PELTON_EDITOR_UTIL_FRAME_PREVIEW_RENDERER_H_

#include <memory>
#include <string>
#include <vector>

#include "util/task/status.h"
#include "vr/pelton/editor/ffmpeg/synchronized_decoder_list.h"
#include "vr/pelton/editor/ffmpeg/vr_frame_processor.h"
#include "vr/pelton/editor/proto/editor.pb.h"
#include "vr/pelton/editor/video_metadata_provider.h"

namespace vr_pelton {
namespace lathe {

class FramePreviewRenderer {
 public:
  FramePreviewRenderer() = default;
  FramePreviewRenderer(const FramePreviewRenderer&) = delete;
  FramePreviewRenderer& operator=(const FramePreviewRenderer&) = delete;

  util::Status Render(const GetFramePreviewRequest& request, JpegImage* preview);

  // The options the processor of `request` is built from: the request's
  // with the preview's maximum size applied by processor type. False in
  // `has_options` when the request names no processor.
  static util::Status PreviewProcessorOptions(const GetFramePreviewRequest& request,
                                              FrameProcessorOptions* options, bool* has_options);

 private:
  void DropProcessor();

  std::unique_ptr<SynchronizedDecoderList> decoders_;
  // The files the decoders were opened on, as they were then.
  std::vector<FileVersion> versions_;
  // Turns the picture upright; made for the processor (or its absence) in
  // use, so it goes with it.
  std::unique_ptr<FrameTurner> turner_;
  std::unique_ptr<VrFrameProcessor> processor_;
  std::string processor_key_;
  double last_position_ = -1.0;
  JpegImage last_preview_;
};

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_UTIL_FRAME_PREVIEW_RENDERER_H_
