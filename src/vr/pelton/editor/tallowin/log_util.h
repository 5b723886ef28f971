// Builds the editor's usage events: the record `VREvent.DioptraLathe` of one
// user operation, the `LogEvent` that carries it, and the `LogRequest` that
// uploads a batch of events. Stateless; reads only its arguments, the clock,
// the settings store (for the identity cookie) and the facts of video files
// (only where a job runs: never on the host's JavaScript thread).
//
//   scrivel::VREvent_DioptraLathe record = LogUtil::InitLatheEvent();
//   scrivel::LogEvent event = LogUtil::BuildLogEvent(
//       record, scrivel::VREvent_EventType_DIOPTRA_LATHE_START, /*duration_ms=*/0);
//   TallowinLogger::Log(event);
//
// Safe from any thread.
#ifndef VR_PELTON_EDITOR_TALLOWIN_LOG_UTIL_H_
#define VR_PELTON_EDITOR_TALLOWIN_LOG_UTIL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "util/task/status.h"
#include "util/task/statusor.h"
#include "vr/pelton/editor/proto/editor.pb.h"
#include "vr/pelton/editor/video_metadata_provider.h"
#include "vr/pelton/editor/tallowin/usage_log.pb.h"
#include "vr/pelton/editor/util/job_process_protocol.h"

namespace vr_pelton {
namespace lathe {

// What a usage event tells of one video file: the first video stream and the
// spherical metadata of the container.
struct VideoFacts {
  int32_t width = 0;
  int32_t height = 0;
  int codec_id = 0;  // ffmpeg's AVCodecID
  int64_t duration_ms = 0;
  // The container's metadata could be parsed.
  bool has_container_metadata = false;
  // Version-2 spherical metadata: the frame layout's projection (1
  // rectangular, 2 equirectangular, 3 cube map, 5 mesh) and its
  // equirectangular crop, as fractions of the frame cut at each side.
  bool has_frame_layout = false;
  int layout_projection = 0;
  double crop_top = 0, crop_bottom = 0, crop_left = 0, crop_right = 0;
  // At least one camera-motion rotation.
  bool has_motion = false;
  // Version-1 spherical metadata and its field of view in degrees.
  bool has_v1_metadata = false;
  double v1_fov_x = 360, v1_fov_y = 180;
};

// What a usage event tells of a file the video-information cache knows.
VideoFacts VideoFactsOf(const VideoMetadata& metadata);

class LogUtil {
 public:
  // A record holding only the client information: the platform this build
  // runs on and the application version.
  static scrivel::VREvent_DioptraLathe InitLatheEvent();

  // Wraps `record` for upload, stamped with the current wall-clock time.
  static scrivel::LogEvent BuildLogEvent(const scrivel::VREvent_DioptraLathe& record,
                                         scrivel::VREvent_EventType event_type,
                                         int64_t duration_ms);

  // One upload of `events`, in their order, with the stored identity cookie.
  static scrivel::LogRequest BuildLogRequest(const std::vector<scrivel::LogEvent>& events);
  // The same at a given time and cookie.
  static scrivel::LogRequest BuildLogRequest(const std::vector<scrivel::LogEvent>& events,
                                             int64_t now_ms, const std::string& cookie);

  static scrivel::VREvent_DioptraLathe_Status_Code ConvertCode(const util::Status& status);
  static scrivel::VREvent_DioptraLathe_Status_Code ConvertCode(
      const EditorOperationResponse& response);

  // Fill the record's sub-record for the job the request asks for. With
  // `read_videos`, its video information comes from the input files (a
  // file that cannot be read leaves it present and empty); without, it is
  // left present and empty, for the job to fill where it runs
  // (UsageRecordOf, MergeUsageRecord).
  static void SetEventData(const AddTranscodeJobRequest& request,
                           scrivel::VREvent_DioptraLathe* record, bool read_videos = true);
  static void SetEventData(const AddInjectMetadataJobRequest& request,
                           scrivel::VREvent_DioptraLathe* record, bool read_videos = true);

  // Where a job of `kind` runs (its job process, or its own thread in the
  // host): the serialized record of its usage event as SetEventData fills
  // it from the serialized `request` and the input files. Empty for a kind
  // without such an event, or a request that does not parse.
  static std::string UsageRecordOf(job_ipc::CallKind kind, const std::string& request);
  // Adds what UsageRecordOf gave to `record`; nothing for empty or
  // malformed bytes.
  static void MergeUsageRecord(const std::string& bytes, scrivel::VREvent_DioptraLathe* record);

  // The video information of a usage event from the facts of a file.
  static void FillVideoInfo(const VideoFacts& facts,
                            scrivel::VREvent_DioptraLathe_VideoInfo* video_info);
};

// Wall-clock milliseconds since the Unix epoch, truncated.
int64_t NowUnixMillis();

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_TALLOWIN_LOG_UTIL_H_
