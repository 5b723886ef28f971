// The frame processor of a conversion or preview as the editor builds it: a
// FrameProcessor that can also say which spherical projection its output
// has, for the metadata injection that follows an encode. A plain processor
// (scaling) is put into the wrapper from `Wrap`, which answers "nothing to
// inject".
//
//   std::unique_ptr<VrFrameProcessor> p = VrFrameProcessor::Wrap(std::move(scale));
//   util::StatusOr<absl::optional<VrFrameProcessor::ProjectionMetadata>> m =
//       p->GetOutputProjectionMetadata();   // OK, no value
#ifndef VR_PELTON_EDITOR_FFMPEG_VR_FRAME_PROCESSOR_H_
#define VR_PELTON_EDITOR_FFMPEG_VR_FRAME_PROCESSOR_H_

#include <memory>
#include <vector>

#include "absl/types/optional.h"
#include "atoms/atom_st3d.h"
#include "util/task/statusor.h"
#include "vr/pelton/editor/ffmpeg/frame_processor.h"
#include "vr/tessaly/proto/mesh.pb.h"

namespace vr_pelton {
namespace lathe {

class VrFrameProcessor : public FrameProcessor {
 public:
  struct ProjectionMetadata {
    dioptra::StereoMode stereo_mode = dioptra::kMono;
    // Empty: an equirectangular projection of the field of view below.
    std::vector<tessaly::Mesh> meshes;
    // Degrees covered by each eye.
    double fov_x = 0;
    double fov_y = 0;
  };

  // The projection to inject into the output; no value when there is none.
  virtual util::StatusOr<absl::optional<ProjectionMetadata>> GetOutputProjectionMetadata()
      const = 0;

  // Owns `processor`, which may be null (every operation then fails with
  // FAILED_PRECONDITION "VrFrameProcessorWrapper contains null
  // frame_processor").
  static std::unique_ptr<VrFrameProcessor> Wrap(std::unique_ptr<FrameProcessor> processor);
};

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_FFMPEG_VR_FRAME_PROCESSOR_H_
