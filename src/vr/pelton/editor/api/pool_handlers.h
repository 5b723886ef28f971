// The work of the exported functions that answer from the API object's
// worker pool: the update check, video information, stereo calibration and
// the four photo operations. Each takes its request and builds the final
// response; `LatheApi` runs it on a pool thread and delivers the response
// through the JavaScript callback. None of them touches Node. All but the
// update check run in a job process (media_calls.h), which alone opens
// and parses the user's files; the usage event of a photo operation is
// the host's, and so is a cache of the video information answered.
//
//   GetApplicationInfoResponse answer = CheckForUpdate(accepted, LatestVersionUrl());
//
#ifndef VR_PELTON_EDITOR_API_POOL_HANDLERS_H_
#define VR_PELTON_EDITOR_API_POOL_HANDLERS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "thread/run_catching.h"
#include "util/task/status.h"
#include "vr/pelton/editor/api/api_util.h"
#include "vision/sfm/model.pb.h"
#include "vr/pelton/editor/proto/editor.pb.h"
#include "vr/pelton/editor/tallowin/usage_log.pb.h"

namespace vr_pelton {
namespace lathe {

inline constexpr int64_t kApplicationBuildNumber = 224910143;

// `accepted` with the running version in `info.version_info` and, when
// `version_file_url` is not empty, what the version file there publishes.
// Failures only leave the published information out.
GetApplicationInfoResponse CheckForUpdate(const GetApplicationInfoResponse& accepted,
                                          const std::string& version_file_url);

// The stream facts of the file, read in a job process (answered again from
// the host's own cache while the file is unchanged: a stat, no process); with
// readable container metadata also the optimal output size and whether
// camera motion is recorded, and with spherical metadata its projection and
// stereo mode.
GetVideoInfoResponse HandleGetVideoInfo(const GetVideoInfoRequest& request);
// The answer HandleGetVideoInfo kept for the file, while it is unchanged
// (a stat); none for a file it has to read.
std::optional<GetVideoInfoResponse> KeptVideoInfo(const GetVideoInfoRequest& request);
GetStitchCalibrationResponse HandleGetStitchCalibration(const GetStitchCalibrationRequest& request);
SplitStereoPhotoResponse HandleSplitStereoPhoto(const SplitStereoPhotoRequest& request);
MergeStereoPhotoResponse HandleMergeStereoPhoto(const MergeStereoPhotoRequest& request);
ConvertStereoPhotoResponse HandleConvertStereoPhoto(const ConvertStereoPhotoRequest& request);
GetPhotoInfoResponse HandleGetPhotoInfo(const GetPhotoInfoRequest& request);

// The work of the reading calls above, where it runs: in a job process
// (media_calls.h), or in the host where none can start. Each fills its
// answer and returns OK, or returns the failure.
util::Status ServePhotoInfo(const GetPhotoInfoRequest& request,
                            GetPhotoInfoResponse_PhotoInfo* info);
util::Status ServeVideoInfo(const GetVideoInfoRequest& request,
                            GetVideoInfoResponse_VideoInfo* info);
util::Status ServeStitchCalibration(const GetStitchCalibrationRequest& request,
                                    StereoCameraCalibration* calibration);

// The left and right cameras of a calibrated two-camera model: the views
// named "view-0" and "view-1", otherwise the first and second views it
// wrote. INTERNAL, leaving `calibration` untouched, when the model holds
// fewer than two views.
util::Status FillStereoCalibration(const vision::sfm::ModelProto& model,
                                   StereoCameraCalibration* calibration);

// Runs one photo operation, then logs its usage event of `event_type` with
// the operation's outcome and wall-clock duration; answers the outcome.
util::Status RunLoggedPhotoOperation(scrivel::VREvent_EventType event_type,
                                     const std::function<util::Status()>& operation);

// Runs the work of one pool function and answers its response. An exception
// escaping `work` does not end the host: the answer is then a response
// holding only an error status that names `method_name` and the exception.
template <typename Response>
Response AnswerCatching(const std::string& method_name, const std::function<Response()>& work) {
  Response response;
  const util::Status status = util::RunCatching(method_name, [&] { response = work(); });
  if (!status.ok()) {
    response.Clear();
    *response.mutable_status() = ToEditorOperationResponse(status);
  }
  return response;
}

// The version file's body as it may appear in a log line: at most about
// 1 KiB, non-printable bytes escaped.
std::string LoggableBody(const std::string& body);

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_API_POOL_HANDLERS_H_
