/*
 * Turns a FrameProcessorOptions message into a ready VrFrameProcessor, choosing the class by the
 * message's processor type. The scale branch copies the size into ScaleFrameProcessor's own
 * options, fixes the rest and wraps the result; the dioptra and stitch branches pass their
 * sub-message on and convert to the base pointer. The caller owns the processor it gets.
 */
#include "vr/pelton/editor/util/frame_processor_factory.h"

#include "vr/pelton/editor/dioptra_frame_processor.h"
#include "vr/pelton/editor/ffmpeg/frame_processor.h"
#include "vr/pelton/editor/stitch_frame_processor.h"

namespace vr_pelton {
namespace lathe {

util::StatusOr<std::unique_ptr<VrFrameProcessor>> CreateFrameProcessor(
    const FrameProcessorOptions& options, bool require_even_size) {
  switch (options.processor_type()) {
    case FrameProcessorOptions::TYPE_SCALE: {
      const ScaleFrameProcessorOptions& scale = options.scale_frame_processor_options();
      // The size is checked before anything is built. With the flag set, 1280x721 is refused since
      // 721 % 2 is 1; 0 counts as even and goes on to the processor.
      if (require_even_size && (scale.output_width() % 2 != 0 || scale.output_height() % 2 != 0)) {
        return util::InvalidArgumentError(
            "Output height and width must be even for ScaleFrameProcessor");
      }
      ScaleFrameProcessor::Options scale_options;
      scale_options.width = scale.output_width();
      scale_options.height = scale.output_height();
      scale_options.pix_fmt = AV_PIX_FMT_YUV420P;
      scale_options.color_range = AVCOL_RANGE_UNSPECIFIED;
      scale_options.sws_flags = SWS_BILINEAR;
      scale_options.keep_aspect_ratio = true;
      // The user asks for the size the clip plays at (the size its video
      // information gives), whichever way its pixels are stored.
      scale_options.displayed_size = true;
      return VrFrameProcessor::Wrap(std::make_unique<ScaleFrameProcessor>(scale_options));
    }
    case FrameProcessorOptions::TYPE_DIOPTRA:
      return std::unique_ptr<VrFrameProcessor>(
          std::make_unique<DioptraFrameProcessor>(options.dioptra_frame_processor_options()));
    case FrameProcessorOptions::TYPE_STITCH:
      return std::unique_ptr<VrFrameProcessor>(
          std::make_unique<StitchFrameProcessor>(options.stitch_frame_processor_options()));
    // An option type added to the message without a case above ends here as an error, not as a
    // null processor.
    default:
      return util::InvalidArgumentError(
          "Unsupported ProcessorType: " +
          FrameProcessorOptions::Type_Name(options.processor_type()));
  }
}

}  // namespace lathe
}  // namespace vr_pelton
