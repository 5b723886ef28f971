/*
 * Checks and translates job requests before a job is made from them. One function accepts or
 * refuses an output path by its extension; the other copies a request into injection options and
 * settles the stereo mode. Both report a problem through the returned status and touch no file.
 */
#include "vr/pelton/editor/api/job_requests.h"

#include <set>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_join.h"
#include "base/stringprintf.h"
#include "vr/pelton/common/path.h"
#include "vr/pelton/editor/util/lathe_util.h"
#include "vr/pelton/proto/pelton_error_space.h"

namespace vr_pelton {
namespace lathe {

util::Status ValidateOutputVideoExtension(const std::string& path) {
  // A std::set iterates in sorted order, so the message lists '.mov' before '.mp4' whatever the
  // order here.
  static const std::set<std::string> kSupported = {"mp4", "mov"};
  // Lowercased before the lookup, so "/v/out.MOV" passes as "mov"; a path without an extension
  // gives "" and is refused as '.'.
  const std::string ext = absl::AsciiStrToLower(std::string(file::Extension(path)));
  if (kSupported.count(ext) > 0) return util::OkStatus();
  std::vector<std::string> listed;
  for (const std::string& s : kSupported) listed.push_back("'." + s + "'");
  return PeltonStatus(PeltonError::INVALID_ARGUMENT_ERROR,
                      StringPrintf("Video file container '.%s' is not supported. Supported: %s",
                                   ext.c_str(), absl::StrJoin(listed, ", ").c_str()));
}

util::StatusOr<InjectMeshOptions> InjectMeshOptionsFromRequest(
    const AddInjectMetadataJobRequest& request) {
  const ProjectionParameters& projection = request.projection_parameters();
  InjectMeshOptions options;
  options.input_video_path = request.input_video_path();
  options.input_mesh_path = projection.input_source_path();
  options.output_video_path = request.output_video_path();
  // Without a field of view in the request, the options keep their own defaults.
  if (projection.has_equirect_fov()) {
    options.inject_equirect.fov_x = projection.equirect_fov().fov_x();
    options.inject_equirect.fov_y = projection.equirect_fov().fov_y();
  }
  options.inject_equirect_as_mesh = request.inject_equirect_as_mesh();
  // A mesh file carries no stereo mode of its own, so the request's is kept
  // for it too; only a field of view requires one.
  dioptra::StereoMode stereo_mode = dioptra::kMono;
  const util::Status converted = ConvertStereoMode(projection.stereo_mode(), &stereo_mode);
  // An unspecified mode fails to convert: with a field of view of 180 by 90 the request is
  // refused, with only a mesh path it goes on as mono.
  if (!converted.ok() && projection.has_equirect_fov()) {
    return util::FailedPreconditionError("Valid stereo mode required with inject_equirect " +
                                         StereoMode_Name(projection.stereo_mode()));
  }
  options.stereo_mode = converted.ok() ? stereo_mode : dioptra::kMono;
  options.overwrite_projection_metadata = request.overwrite_projection_metadata();
  options.inject_v1 = true;
  return options;
}

}  // namespace lathe
}  // namespace vr_pelton
