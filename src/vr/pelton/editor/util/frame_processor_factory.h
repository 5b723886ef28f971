// Builds the frame processor that a conversion or preview request names.
//
//   util::StatusOr<std::unique_ptr<VrFrameProcessor>> p =
//       CreateFrameProcessor(request.frame_processor_options(), /*require_even_size=*/false);
#ifndef VR_PELTON_EDITOR_UTIL_FRAME_PROCESSOR_FACTORY_H_
#define VR_PELTON_EDITOR_UTIL_FRAME_PROCESSOR_FACTORY_H_

#include <memory>

#include "util/task/statusor.h"
#include "vr/pelton/editor/ffmpeg/vr_frame_processor.h"
#include "vr/pelton/editor/proto/editor.pb.h"

namespace vr_pelton {
namespace lathe {

// TYPE_SCALE: a scaling processor to the requested size (planar 4:2:0,
// bilinear, aspect kept), wrapped; with `require_even_size`, odd sizes are
// INVALID_ARGUMENT "Output height and width must be even for
// ScaleFrameProcessor". TYPE_DIOPTRA: a reprojection processor from the
// options' reprojection options. Stitching is UNIMPLEMENTED in this build;
// other types INVALID_ARGUMENT "Unsupported ProcessorType: <name>".
util::StatusOr<std::unique_ptr<VrFrameProcessor>> CreateFrameProcessor(
    const FrameProcessorOptions& options, bool require_even_size);

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_UTIL_FRAME_PROCESSOR_FACTORY_H_
