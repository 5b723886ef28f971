// The shared pieces of the stereo rig calibration and of stitching with its
// result: the names of the two views of every stereo model ("view-0" left,
// "view-1" right), the default model of a camera profile, evenly spaced frame
// samples from a set of synchronised videos, and stored calibrations.
//
//   util::StatusOr<vision::sfm::Model> model =
//       lathe::GetDefaultModel(CAMERA_PROFILE_ZCAM_K1PRO_30FPS, 2880, 2880);
//   util::StatusOr<std::vector<lathe::FrameSample>> samples = lathe::GetFrameSamples(
//       {"left.mp4", "right.mp4"}, lathe::GetDecoderOptions(), 3, 2073600);  // 25, 50, 75 %
#ifndef VR_PELTON_EDITOR_STITCH_STEREO_CALIBRATION_H_
#define VR_PELTON_EDITOR_STITCH_STEREO_CALIBRATION_H_

#include <cstdint>
#include <string>
#include <vector>

#include "image/wimage/wimage.h"
#include "util/task/status.h"
#include "util/task/statusor.h"
#include "vision/sfm/model.h"
#include "vision/sfm/model.pb.h"
#include "vr/pelton/editor/ffmpeg/ffmpeg_decoder.h"
#include "vr/pelton/editor/proto/editor.pb.h"
#include "vr/pelton/editor/proto/enums.pb.h"

namespace vr_pelton {
namespace lathe {

// {"view-0", "view-1"}: the left and right camera of every stereo model.
std::vector<std::string> GetStereoViewNames();

// The id of the view named GetStereoViewNames()[index] (0 left, 1 right).
// INVALID_ARGUMENT "Calibration missing view name: <name>" when the model
// has no such view, or for an index other than 0 and 1.
util::StatusOr<uint32_t> ViewIdFromIndex(const vision::sfm::Model& model, int index);

// The profile's rig as a two-view model at the given image size, cameras set
// from the priors and views estimated. INVALID_ARGUMENT for an unspecified
// or unknown profile; FAILED_PRECONDITION when its rig is not registered or
// its priors do not define cameras.
util::StatusOr<vision::sfm::Model> GetDefaultModel(CameraProfile profile, int width, int height);

// Decoding of video frames only, frames only.
FfmpegDecoder::Options GetDecoderOptions();

// One RGB frame per video, in the order of the paths.
using FrameSample = std::vector<WImageBufferC<uint8_t, 3>>;

// The size a sampled frame is scaled to: the video's, or shrunk with its
// aspect kept to about `target_pixels` when that is positive and smaller
// than the video's pixel count.
void GetSampleSize(int width, int height, int target_pixels, int* sample_width,
                   int* sample_height);

// Samples at the relative positions 1/(n+1), …, n/(n+1) of the shortest
// video, of one time in every video (the latest of their key frames at or
// before it), scaled to GetSampleSize. Empty for n ≤ 0.
// Errors of opening, seeking, reading and scaling are returned unchanged.
util::StatusOr<std::vector<FrameSample>> GetFrameSamples(const std::vector<std::string>& paths,
                                                         const FfmpegDecoder::Options& options,
                                                         int num_samples, int target_pixels);
// The samples first … first+count−1 of the same n positions, so that a long
// sampling can be taken in batches with bounded memory.
util::StatusOr<std::vector<FrameSample>> GetFrameSamplesBatch(
    const std::vector<std::string>& paths, const FfmpegDecoder::Options& options,
    int num_samples, int target_pixels, int first, int count);

// Most frame pairs one calibration samples per video pair, and how many are
// decoded and detected at a time: every sample holds two full frames.
constexpr int kMaxFramesToSample = 100;
constexpr int kFramesPerBatch = 8;
// The requested number capped at kMaxFramesToSample (with a warning).
int CapNumFramesToSample(int requested);

// Calibrates the request's two-camera rig from frame pairs sampled evenly
// from every left/right video pair: the camera profile's rig model at the
// videos' size, refined from the features the eyes share. The answer holds
// exactly the views "view-0" and "view-1" with calibrated cameras at the
// video size, and no tracks. At most kMaxFramesToSample pairs are sampled
// per video pair, decoded kFramesPerBatch at a time. Errors of decoding,
// sampling and estimation are returned unchanged.
util::StatusOr<vision::sfm::Model> CalibrateStereoCamera(
    const GetStitchCalibrationRequest& request);

// A stored calibration. INVALID_ARGUMENT "Unable to get calibration file
// contents." when the file cannot be read; FILE_FORMAT_ERROR when its bytes
// are not a model, or name views or tracks the model cannot hold.
util::StatusOr<vision::sfm::ModelProto> ModelProtoFromFile(const std::string& path);
util::StatusOr<vision::sfm::Model> ModelFromFile(const std::string& path);

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_STITCH_STEREO_CALIBRATION_H_
