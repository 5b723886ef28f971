// The output size picked when the user does not choose one: a full
// equirectangular panorama (360x180 degrees per eye) whose pixel density
// matches the input's, and the bringing of a requested size to the aspect of
// a full equirectangular frame.
//
//   int w, h;
//   util::Status s = ComputeOptimalResolutionForFullEquirectOutput(
//       3840, 1920, tessaly::TOP_BOTTOM, 0.5, 1.0, &w, &h);  // 7680x3840
//
// Densities are pixels per degree. Stateless; safe from any thread.
#ifndef VR_PELTON_EDITOR_OUTPUT_RESOLUTION_H_
#define VR_PELTON_EDITOR_OUTPUT_RESOLUTION_H_

#include <string>

#include "util/task/status.h"
#include "vr/pelton/editor/proto/enums.pb.h"
#include "vr/pelton/video/mp4/parse_pelton_video_metadata.h"
#include "vr/tessaly/proto/mesh.pb.h"
#include "vr/tessaly/proto/projection.pb.h"

namespace vr_pelton {
namespace lathe {

// The full panorama at `ppd`: 4r x 2r with r = 90 * ppd rounded half away
// from zero. INVALID_ARGUMENT for a null output, or for a density that is
// not finite, negative, or gives a size beyond 32-bit range.
util::Status ComputeForPpd(double ppd, int* width, int* height);

// The optimal size for a cropped-equirect input of `width` x `height` whose
// eye covers `fov_fraction_x` of 360 degrees and `fov_fraction_y` of 180.
// FAILED_PRECONDITION "Input video contains invalid equirect crop" unless
// both fractions lie in (0, 1].
util::Status ComputeOptimalResolutionForFullEquirectOutput(int width, int height,
                                                           tessaly::StereoMode mode,
                                                           double fov_fraction_x,
                                                           double fov_fraction_y,
                                                           int* out_width, int* out_height);

// The same from a video's parsed spherical metadata (equirect or mesh).
util::Status ComputeOptimalResolutionForFullEquirectOutput(const PeltonMetadata& metadata,
                                                           int* out_width, int* out_height);

// The same from a file's metadata.
util::Status ComputeOptimalResolutionForFullEquirectOutput(const std::string& input_file_path,
                                                           int* out_width, int* out_height);

// The highest pixel density along the mesh's strip edges whose both ends lie
// within `max_radius` of the texture centre; 0 when no edge counts. Edges
// naming a vertex the mesh does not have are left out.
double ComputeMaxPixelsPerDegreeForMesh(const tessaly::Mesh& mesh, int width, int height,
                                        double max_radius);

// Shrinks one side of `width` x `height` to the aspect of a full
// equirectangular frame of `mode` (mono 2:1, left-right 4:1, top-bottom
// 1:1); the changed side becomes a multiple of 4.
util::Status NormalizeResolutionForFullEquirectOutput(StereoMode mode, int* width, int* height);

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_OUTPUT_RESOLUTION_H_
