/*
 * Turns job requests, operation results and facts about video files into usage-event protobufs and
 * wraps them for upload. A caller starts from InitLatheEvent, lets SetEventData pick and fill one
 * sub-record, and passes the record to BuildLogEvent; BuildLogRequest then batches the events.
 * File facts travel from VideoMetadataProvider through VideoFactsOf into FillVideoInfo. Where the
 * job itself reads the files, UsageRecordOf returns the filled record as bytes and
 * MergeUsageRecord folds them into the record that already has the client information. The Convert
 * functions map an input without a counterpart to an unknown value instead of failing.
 */
#include "vr/pelton/editor/tallowin/log_util.h"

#include <cmath>
#include <limits>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "glog/logging.h"
#include "vr/pelton/editor/api/api_util.h"
#include "vr/pelton/editor/proto/lathe_constants.h"
#include "vr/pelton/editor/util/lathe_config_util.h"
#include "vr/pelton/proto/errors.pb.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace vr_pelton {
namespace lathe {
namespace {

using Record = scrivel::VREvent_DioptraLathe;
using scrivel::VREvent_DioptraLathe_Fov;
using scrivel::VREvent_DioptraLathe_VideoInfo;
using StatusCode = scrivel::VREvent_DioptraLathe_Status_Code;

constexpr char kApplicationName[] = "DIOPTRA Lathe";
constexpr int64_t kCollectBeforeMs = 86400000;   // one day
constexpr int64_t kCollectAfterMs = 604800000;   // seven days

scrivel::VREvent_DioptraLathe_ClientInfo_Platform RunningPlatform() {
#if defined(__linux__)
  return scrivel::VREvent_DioptraLathe_ClientInfo_Platform_LINUX;
#elif defined(__APPLE__)
  return scrivel::VREvent_DioptraLathe_ClientInfo_Platform_OSX;
#elif defined(_WIN32)
  return scrivel::VREvent_DioptraLathe_ClientInfo_Platform_WINDOWS;
#else
  return scrivel::VREvent_DioptraLathe_ClientInfo_Platform_UNKNOWN_PLATFORM;
#endif
}

// Request numbers come from outside: a NaN or an enormous value must not
// reach an out-of-range conversion.
int32_t ClampToInt32(double value) {
  // NaN has to be tested first: it compares false with both limits and would otherwise reach the
  // cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  // Both int32 limits are exact as doubles, so these comparisons lose nothing. 1e300 gives
  // 2147483647 and -1e300 gives -2147483648; infinities end at the same limits.
  if (value >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}
// Halves move away from zero: 179.5 becomes 180 and -0.5 becomes -1. Rounding comes before the
// clamp, so the cast sees a whole number, and std::round passes NaN and infinities on to the
// clamp.
int32_t RoundHalfAway(double value) { return ClampToInt32(std::round(value)); }
// Drops the fraction: 179.9 becomes 179, where RoundHalfAway would give 180.
int32_t TruncateTowardZero(double value) { return ClampToInt32(std::trunc(value)); }

// Maps the codec a request asks for. Callers store the result even when it is the unknown value,
// so the field is then present in the record rather than missing.
Record::VideoCodec ConvertCodec(VideoCodecId codec) {
  switch (codec) {
    case VIDEO_CODEC_ID_H264: return Record::H264;
    case VIDEO_CODEC_ID_H265: return Record::H265;
    case VIDEO_CODEC_ID_PRORES: return Record::PRORES;
    case VIDEO_CODEC_ID_DNXHR: return Record::DNXHR;
    case VIDEO_CODEC_ID_VP9: return Record::VP9;
    default: return Record::UNKNOWN_VIDEO_CODEC;
  }
}

// Maps the codec found in an input file, numbered as ffmpeg does, in contrast to ConvertCodec,
// which takes the request's enum.
Record::VideoCodec ConvertFileCodec(int av_codec_id) {
  switch (av_codec_id) {
    case AV_CODEC_ID_H264: return Record::H264;
    case AV_CODEC_ID_HEVC: return Record::H265;
    case AV_CODEC_ID_PRORES: return Record::PRORES;
    // ffmpeg has one codec id for DNxHD and DNxHR, so a file of either kind is recorded as DNXHR.
    case AV_CODEC_ID_DNXHD: return Record::DNXHR;
    case AV_CODEC_ID_VP9: return Record::VP9;
    default: return Record::UNKNOWN_VIDEO_CODEC;
  }
}

Record::VideoQuality ConvertQuality(CodecQualityProfile quality) {
  switch (quality) {
    case CODEC_QUALITY_PROFILE_LOW: return Record::LOW;
    case CODEC_QUALITY_PROFILE_STANDARD: return Record::STANDARD;
    case CODEC_QUALITY_PROFILE_HIGH: return Record::HIGH;
    default: return Record::UNKNOWN_VIDEO_QUALITY;
  }
}

Record::StereoMode ConvertStereo(StereoMode mode) {
  switch (mode) {
    case STEREO_MODE_MONO: return Record::MONO;
    case STEREO_MODE_LEFT_RIGHT: return Record::LEFT_RIGHT;
    case STEREO_MODE_TOP_BOTTOM: return Record::TOP_BOTTOM;
    default: return Record::UNKNOWN_STEREO_MODE;
  }
}

// The two enums use different names for the same choice, so the pairs must be matched by hand. A
// mode without a case here, such as MOTION_MODE_APPLY_TILT_ROLL, is recorded as
// UNKNOWN_MOTION_MODE.
scrivel::VREvent_DioptraLathe_VideoConvert_MotionMode ConvertMotion(MotionMode mode) {
  using Convert = scrivel::VREvent_DioptraLathe_VideoConvert;
  switch (mode) {
    case MOTION_MODE_APPLY_NONE: return Convert::APPLY_NONE;
    case MOTION_MODE_APPLY_FYAW_TILT_ROLL: return Convert::SPEED_FILTERED_YAW;
    case MOTION_MODE_APPLY_YAW_TILT_ROLL: return Convert::APPLY_ALL;
    default: return Convert::UNKNOWN_MOTION_MODE;
  }
}

// Takes the projection as the plain number kept in VideoFacts::layout_projection. A number without
// a case, such as 4, still yields a value to store, UNKNOWN_PROJECTION.
scrivel::VREvent_DioptraLathe_VideoInfo_VrMetadata_Projection ConvertProjection(int projection) {
  using VrMetadata = scrivel::VREvent_DioptraLathe_VideoInfo_VrMetadata;
  switch (projection) {
    case 1: return VrMetadata::RECTANGULAR;
    case 2: return VrMetadata::EQUIRECTANGULAR;
    case 3: return VrMetadata::CUBE_MAP;
    case 5: return VrMetadata::MESH;
    default: return VrMetadata::UNKNOWN_PROJECTION;
  }
}

// Writes the field of view in degrees for the two crop modes that fix one. Any other mode is
// recorded as 0 by 0, and since both setters run regardless, the fields are present with zero
// instead of absent.
void SetFov(CropMode crop_mode, VREvent_DioptraLathe_Fov* fov) {
  int32_t x = 0, y = 0;
  if (crop_mode == CROP_MODE_360) {
    x = 360;
    y = 180;
  } else if (crop_mode == CROP_MODE_180) {
    x = 180;
    y = 180;
  }
  fov->set_fov_x(x);
  fov->set_fov_y(y);
}

// Asks the shared metadata provider and copies what the event needs into a plain VideoFacts, so
// the result does not depend on how long the shared metadata lives. A failed request is passed on
// as its status.
util::StatusOr<VideoFacts> LookUpVideoFacts(const std::string& path) {
  util::StatusOr<std::shared_ptr<const VideoMetadata>> metadata =
      VideoMetadataProvider::GetInstance()->Request(path);
  if (!metadata.ok()) return metadata.status();
  // The first dereference opens the StatusOr, which requires the ok() check above; the second
  // opens the shared pointer inside it.
  return VideoFactsOf(**metadata);
}

// Callers pass a mutable_ pointer, which already makes the sub-message present. Returning early,
// because reading is switched off or the lookup fails, therefore leaves it present and empty.
void SetVideoInfo(const std::string& path, VREvent_DioptraLathe_VideoInfo* video_info,
                  bool read_videos) {
  if (!read_videos) return;
  util::StatusOr<VideoFacts> facts = LookUpVideoFacts(path);
  if (!facts.ok()) {
    // A file that cannot be read does not stop the event. The failure goes to the verbose log and
    // the remaining fields are still filled by the caller.
    VLOG(1) << "No video information for usage event: " << facts.status().message();
    return;
  }
  LogUtil::FillVideoInfo(*facts, video_info);
}

}  // namespace

// Flattens the provider's metadata into plain values. Stream values are copied unconditionally,
// while the container part and the frame layout inside it are optional pointers, each tested
// before use. Facts that are not found keep the defaults of VideoFacts.
VideoFacts VideoFactsOf(const VideoMetadata& metadata) {
  VideoFacts facts;
  facts.width = metadata.video_info.width;
  facts.height = metadata.video_info.height;
  facts.codec_id = static_cast<int>(metadata.video_info.codec_id);
  facts.duration_ms = metadata.video_info.duration_ms;
  const PeltonMetadata* parsed = metadata.video_metadata.get();
  // Recorded separately because FillVideoInfo leaves out the whole vr_metadata message when this
  // is false.
  facts.has_container_metadata = parsed != nullptr;
  if (parsed != nullptr) {
    if (parsed->spherical_layout != nullptr) {
      const tessaly::SphericalFrameLayout& layout = *parsed->spherical_layout;
      facts.has_frame_layout = true;
      facts.layout_projection = static_cast<int>(layout.projection());
      facts.crop_top = layout.equirect_crop().top;
      facts.crop_bottom = layout.equirect_crop().bottom;
      facts.crop_left = layout.equirect_crop().left;
      facts.crop_right = layout.equirect_crop().right;
    }
    facts.has_motion = !parsed->camera_motion.empty();
  }
  // The version-1 values sit beside the parsed container metadata, not inside it, so they are
  // copied even when parsed is null. FillVideoInfo still reports them only if
  // has_container_metadata is true.
  facts.has_v1_metadata = metadata.has_spherical_v1;
  facts.v1_fov_x = metadata.spherical_v1_fov_x;
  facts.v1_fov_y = metadata.spherical_v1_fov_y;
  return facts;
}

int64_t NowUnixMillis() { return absl::ToUnixMillis(absl::Now()); }

Record LogUtil::InitLatheEvent() {
  Record record;
  record.mutable_client_info()->set_platform(RunningPlatform());
  record.mutable_client_info()->set_version(LatheConstants::ApplicationVersionString());
  return record;
}

// The record is copied into a VREvent, and that message is serialized into the LogEvent's
// source_extension bytes. Later changes to the caller's record do not reach the event.
scrivel::LogEvent LogUtil::BuildLogEvent(const Record& record,
                                         scrivel::VREvent_EventType event_type,
                                         int64_t duration_ms) {
  const int64_t now = NowUnixMillis();
  scrivel::VREvent vr_event;
  vr_event.mutable_application()->set_name(kApplicationName);
  // Set even when it is 0, as for a start event, so that the field is written to the serialized
  // bytes.
  vr_event.set_duration_ms(duration_ms);
  *vr_event.mutable_dioptra_lathe() = record;
  scrivel::LogEvent event;
  event.set_event_time_ms(now);
  event.set_event_code(event_type);
  event.set_source_extension(vr_event.SerializeAsString());
  return event;
}

scrivel::LogRequest LogUtil::BuildLogRequest(const std::vector<scrivel::LogEvent>& events) {
  // Reads the clock and the settings here, which leaves the other overload dependent on its
  // arguments alone and lets it run with a fixed time.
  return BuildLogRequest(events, NowUnixMillis(), LatheConfigUtil::Get().quenby_cookie());
}

scrivel::LogRequest LogUtil::BuildLogRequest(const std::vector<scrivel::LogEvent>& events,
                                             int64_t now_ms, const std::string& cookie) {
  scrivel::LogRequest request;
  request.mutable_client_info()->set_client_type(scrivel::ClientInfo::DESKTOP);
  request.set_log_source(scrivel::LogRequest::VR);
  request.set_request_time_ms(now_ms);
  scrivel::CollectForDebug* collect = request.mutable_collect_for_debug();
  // The window is relative to the request time, not to the times of the events. With now_ms =
  // 1700000000000 it starts at 1699913600000 and ends at 1700604800000.
  collect->set_collect_until_ms(now_ms + kCollectAfterMs);
  // False is set explicitly so that the field is present in the request.
  collect->set_skip_persistent_log_storage(false);
  collect->set_collect_start_ms(now_ms - kCollectBeforeMs);
  // An empty cookie is set too, so the field is present either way.
  request.set_quenby_cookie(cookie);
  for (const scrivel::LogEvent& event : events) *request.add_log_event() = event;
  return request;
}

StatusCode LogUtil::ConvertCode(const EditorOperationResponse& response) {
  using Status = scrivel::VREvent_DioptraLathe_Status;
  // Switching on the int instead of the enum lets numbers outside the enum's named values fall
  // through to the default like any other unmatched code.
  switch (static_cast<int>(response.error_code())) {
    case PeltonError::SUCCESS: return Status::SUCCESS;
    case PeltonError::UNEXPECTED_ERROR: return Status::UNEXPECTED_ERROR;
    case PeltonError::FILE_FORMAT_ERROR: return Status::FILE_FORMAT_ERROR;
    case PeltonError::FILE_READ_ERROR: return Status::FILE_READ_ERROR;
    case PeltonError::FILE_UNEXPECTED_EOF: return Status::FILE_UNEXPECTED_EOF;
    case PeltonError::FILE_WRITE_ERROR: return Status::FILE_WRITE_ERROR;
    case PeltonError::BUSY_ERROR: return Status::BUSY_ERROR;
    case PeltonError::NETWORK_ERROR: return Status::NETWORK_ERROR;
    case PeltonError::INVALID_ARGUMENT_ERROR: return Status::INVALID_ARGUMENT_ERROR;
    default: return Status::UNKNOWN_CODE;  // BACKEND_ERROR and unknown numbers
  }
}

StatusCode LogUtil::ConvertCode(const util::Status& status) {
  // Goes through the editor's response type so that both overloads share one table. The final code
  // therefore depends on how ToEditorOperationResponse translates the status.
  return ConvertCode(ToEditorOperationResponse(status));
}

void LogUtil::FillVideoInfo(const VideoFacts& facts, VREvent_DioptraLathe_VideoInfo* video_info) {
  video_info->set_duration_ms(facts.duration_ms);
  video_info->mutable_resolution()->set_width(facts.width);
  video_info->mutable_resolution()->set_height(facts.height);
  video_info->set_codec(ConvertFileCodec(facts.codec_id));
  // Returning before mutable_vr_metadata() keeps that message absent, which tells a file without
  // parsed metadata from one whose metadata says little.
  if (!facts.has_container_metadata) return;
  auto* vr = video_info->mutable_vr_metadata();
  if (facts.has_frame_layout) {
    vr->set_projection(ConvertProjection(facts.layout_projection));
    // The crop fractions describe an equirectangular frame, projection number 2, so other
    // projections get no version-2 crop.
    if (facts.layout_projection == 2) {
      // Each crop value is the fraction cut from one side, so what remains is scaled to the full
      // 360 or 180 degrees. Left and right crops of 0.25 give 360 * (1 - 0.25 - 0.25) = 180, and
      // with no top or bottom crop the height stays 180.
      vr->mutable_v2_equirect_crop()->set_fov_x(
          RoundHalfAway(360.0 * (1.0 - facts.crop_left - facts.crop_right)));
      vr->mutable_v2_equirect_crop()->set_fov_y(
          RoundHalfAway(180.0 * (1.0 - facts.crop_top - facts.crop_bottom)));
    }
  }
  if (facts.has_v1_metadata) {
    // The version-1 field of view is already in degrees and is truncated, unlike the rounded
    // version-2 value: 179.9 is recorded as 179.
    vr->mutable_v1_equirect_crop()->set_fov_x(TruncateTowardZero(facts.v1_fov_x));
    vr->mutable_v1_equirect_crop()->set_fov_y(TruncateTowardZero(facts.v1_fov_y));
  }
  // Set for false as well, so once container metadata exists the event says explicitly whether
  // there is motion.
  vr->set_has_motion(facts.has_motion);
}

// The user flow selects which sub-record is created, and the processor type decides whether that
// flow's processor fields are set. Data is added to whatever the record holds, so a reused record
// must be cleared first.
void LogUtil::SetEventData(const AddTranscodeJobRequest& request, Record* record,
                           bool read_videos) {
  const EncoderOptions& encoder = request.encoder_options();
  const FrameProcessorOptions& processor = request.frame_processor_options();
  switch (request.user_flow()) {
    case USER_FLOW_VIDEO_CONVERT: {
      auto* convert = record->mutable_video_convert();
      // Without any input path video_info is absent. That differs from an input that could not be
      // read, which leaves it present and empty.
      if (request.input_video_paths_size() > 0) {
        SetVideoInfo(request.input_video_paths(0), convert->mutable_video_info(), read_videos);
      }
      convert->set_video_codec(ConvertCodec(encoder.video_encoder_codec()));
      convert->set_video_quality(ConvertQuality(encoder.video_quality_profile()));
      // With another processor type, field of view, stereo mode and motion mode stay absent
      // instead of being recorded as zero or unknown.
      if (processor.processor_type() == FrameProcessorOptions::TYPE_DIOPTRA) {
        const DioptraFrameProcessorOptions& dioptra = processor.dioptra_frame_processor_options();
        SetFov(dioptra.crop_mode(), convert->mutable_fov());
        convert->set_stereo_mode(ConvertStereo(dioptra.output_stereo_mode()));
        convert->set_motion_mode(ConvertMotion(dioptra.motion_parameters().motion_mode()));
      }
      break;
    }
    case USER_FLOW_VIDEO_PUBLISH: {
      auto* publish = record->mutable_video_publish();
      if (request.input_video_paths_size() > 0) {
        SetVideoInfo(request.input_video_paths(0), publish->mutable_video_info(), read_videos);
      }
      // Publishing through a transcode and through metadata injection both fill video_publish;
      // this flag is what separates them.
      publish->set_transcoded(true);
      publish->set_video_codec(ConvertCodec(encoder.video_encoder_codec()));
      publish->set_video_quality(ConvertQuality(encoder.video_quality_profile()));
      if (processor.processor_type() == FrameProcessorOptions::TYPE_DIOPTRA) {
        const DioptraFrameProcessorOptions& dioptra = processor.dioptra_frame_processor_options();
        SetFov(dioptra.crop_mode(), publish->mutable_fov());
        publish->set_stereo_mode(ConvertStereo(dioptra.output_stereo_mode()));
      }
      break;
    }
    case USER_FLOW_VIDEO_STITCH: {
      auto* stitch = record->mutable_video_stitch();
      // Position decides the side: path 0 is left and path 1 is right. With a single input neither
      // side is recorded, and paths after the second are ignored.
      if (request.input_video_paths_size() >= 2) {
        SetVideoInfo(request.input_video_paths(0), stitch->mutable_left_video_info(), read_videos);
        SetVideoInfo(request.input_video_paths(1), stitch->mutable_right_video_info(),
                     read_videos);
      }
      stitch->set_video_codec(ConvertCodec(encoder.video_encoder_codec()));
      stitch->set_video_quality(ConvertQuality(encoder.video_quality_profile()));
      if (processor.processor_type() == FrameProcessorOptions::TYPE_STITCH) {
        const StitchFrameProcessorOptions& options = processor.stitch_frame_processor_options();
        using Stitch = scrivel::VREvent_DioptraLathe_VideoStitch;
        switch (options.camera_profile()) {
          case CAMERA_PROFILE_ZCAM_K1PRO_30FPS:
            stitch->set_camera_profile(Stitch::ZCAM_K1PRO);
            break;
          case CAMERA_PROFILE_ZCAM_K1PRO_60FPS:
            stitch->set_camera_profile(Stitch::ZCAM_K1PRO_60FPS);
            break;
          // An unmatched profile leaves camera_profile absent, but the field of view and stereo
          // mode below are still recorded.
          default:
            LOG(ERROR) << "Camera profile unimplemented: "
                       << CameraProfile_Name(options.camera_profile());
        }
        SetFov(options.output_crop_mode(), stitch->mutable_fov());
        stitch->set_output_stereo_mode(ConvertStereo(options.output_stereo_mode()));
      }
      break;
    }
    // No mutable_ call has run on this path, so the record stays exactly as it was passed in.
    default:
      LOG(ERROR) << "User flow unimplemented: " << UserFlow_Name(request.user_flow());
  }
}

// An injection job has no encoder or frame processor options, so codec, quality and crop mode are
// not recorded. The field of view comes from the request in degrees and goes through
// RoundHalfAway, which also bounds extreme values and turns NaN into 0.
void LogUtil::SetEventData(const AddInjectMetadataJobRequest& request, Record* record,
                           bool read_videos) {
  auto* publish = record->mutable_video_publish();
  SetVideoInfo(request.input_video_path(), publish->mutable_video_info(), read_videos);
  const ProjectionParameters& projection = request.projection_parameters();
  publish->set_stereo_mode(ConvertStereo(projection.stereo_mode()));
  publish->mutable_fov()->set_fov_x(RoundHalfAway(projection.equirect_fov().fov_x()));
  publish->mutable_fov()->set_fov_y(RoundHalfAway(projection.equirect_fov().fov_y()));
  publish->set_transcoded(false);
}

// Starts from a blank record without client information, so merging the result cannot replace what
// InitLatheEvent set. SetEventData is called with its default of reading the input files. A
// transcode request with an unhandled user flow leaves the record blank, which also serializes to
// an empty string.
std::string LogUtil::UsageRecordOf(job_ipc::CallKind kind, const std::string& request) {
  Record record;
  if (kind == job_ipc::CallKind::kTranscode) {
    AddTranscodeJobRequest parsed;
    if (!parsed.ParseFromString(request)) return std::string();
    SetEventData(parsed, &record);
  } else if (kind == job_ipc::CallKind::kInject) {
    AddInjectMetadataJobRequest parsed;
    if (!parsed.ParseFromString(request)) return std::string();
    SetEventData(parsed, &record);
  } else {
    return std::string();
  }
  return record.SerializeAsString();
}

void LogUtil::MergeUsageRecord(const std::string& bytes, Record* record) {
  if (bytes.empty()) return;
  // Parsing into a separate record keeps malformed bytes from leaving half-read fields in the
  // caller's record.
  Record read;
  if (!read.ParseFromString(bytes)) {
    LOG(WARNING) << "A job's usage record does not parse; its event goes without it";
    return;
  }
  // Fields set in the parsed record overwrite or, for sub-messages, merge into the caller's; unset
  // ones change nothing. A video_info left empty by SetEventData without reading is filled in this
  // way.
  record->MergeFrom(read);
}

}  // namespace lathe
}  // namespace vr_pelton
