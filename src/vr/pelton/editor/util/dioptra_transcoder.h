// The conversion job that addTranscodeJob queues: it converts one or more
// input videos into one MP4 or MOV through the video pipeline's transcoder
// with exactly one frame processor, carries the source's camera-motion track
// over unless asked to drop it, and writes the spherical metadata that the
// processor reports into the finished file. The only job with progress,
// cancel and pause: the transcoder calls the job back before every frame, so
// a pause holds the conversion between two frames and a cancel ends it.
//
// The user's files: inputs and output must be regular files (a FIFO would
// hold the job, and every job after it, for ever) and the output must not be
// one of the inputs by any name; both are refused before anything is opened.
// The conversion writes a hidden partial file (the camera-motion track and
// the metadata go into it too), which output_placement.h places at the end:
// a completed job's replaces whatever is at the output's name; that of a job
// cancelled or failed takes the name only where it plays and the name is
// still free at the job's end, so that a file that came there meanwhile
// stays as it is; that of a job process killed mid-write never does. A host
// or job process killed mid-job leaves at most the partial file, which the
// sweep of files left by ended processes removes (file_records.h: at the
// next start of the engine, and at each job). The rewrite after the encode
// reaches the partial file through the placement's own hold on it, and reads
// what it carries over from the input the decoders hold, so that a folder
// renamed, removed or locked by its user, or an input moved or removed,
// mid-job changes nothing of what is written; a completed job's file that
// then cannot take the output's name is kept and named. Messages name the
// output and inputs as the user gave them, never the partial file or a
// descriptor's path.
//
//   util::StatusOr<std::unique_ptr<DioptraTranscoder>> job = MakeTranscodeJob(request);
//   if (job.ok()) job_manager->AddJob(std::move(job).value(), on_end);
//
// A job made from a request runs whole in the job process (job_process.h),
// away from the host's forks: the checks of its files, its partial file and
// its placement too, so that a share that stops answering holds that
// process alone, which a cancel then kills. Here when that process cannot
// start; pause, cancel and progress pass between the two. Process runs on the job
// manager's worker; Cancel, Pause, IsPaused and GetProgress come from the
// JavaScript thread meanwhile, with the manager's lock held, and none of
// them waits for the job process (a stopped one included).
#ifndef VR_PELTON_EDITOR_UTIL_DIOPTRA_TRANSCODER_H_
#define VR_PELTON_EDITOR_UTIL_DIOPTRA_TRANSCODER_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/task/statusor.h"
#include "vr/pelton/editor/ffmpeg/ffmpeg_transcoder.h"
#include "vr/pelton/editor/ffmpeg/vr_frame_processor.h"
#include "vr/pelton/editor/proto/editor.pb.h"
#include "vr/pelton/editor/tallowin/usage_log.pb.h"
#include "vr/pelton/editor/util/job.h"
#include "vr/pelton/editor/util/job_process.h"
#include "vr/pelton/editor/util/output_placement.h"

namespace vr_pelton {
namespace lathe {

class DioptraTranscoder : public Job {
 public:
  struct Options {
    // One decoder each, in this order.
    std::vector<std::string> input_video_paths;
    std::string output_video_path;
    // Where the frame processor writes a mesh of the output's projection
    // (empty: nowhere); checked as an output like the video.
    std::string output_mesh_path;
    // The other files the processor reads (a projection source, a motion
    // source): inputs the outputs must not be, like the videos.
    std::vector<std::string> other_input_paths;
    // A CodecQualityProfile number: 0 unspecified, 1 low, 2 standard, 3 high.
    int quality = 0;
    // Kilobits per second; 0 or less lets the encoder choose.
    int32_t kbitrate = 0;
    // VIDEO_CODEC_ID_H264 or VIDEO_CODEC_ID_DNXHR.
    VideoCodecId codec = VIDEO_CODEC_ID_UNSPECIFIED;
    // Leave the camera-motion track out of the output.
    bool drop_motion_track = false;
    // The processor keeps the input's orientation (it scales): the output
    // keeps the input's display matrix. Reprojected frames are upright.
    bool keep_display_matrix = false;
    // Write the processor's projection metadata after encoding.
    bool inject_spherical_metadata = true;
    // The job's request, serialized: when set, Process runs the job in the
    // job process (job_process.h), or here when that process cannot start.
    std::string job_process_request;
    // The caller's working folder and mask at its call: the job runs in
    // them wherever it runs (job_process.h).
    CallContext call_context;
  };

  // Takes the processor, which may be null (Process then fails).
  DioptraTranscoder(const Options& options, std::unique_ptr<VrFrameProcessor> processor);
  ~DioptraTranscoder() override;

  util::StatusOr<std::unique_ptr<google::protobuf::Message>> Process() override;
  double GetProgress() const override;
  bool HasProgress() const override { return true; }
  util::Status Cancel() override;
  bool IsCancellable() const override { return true; }
  bool CancelledWithNews() const override { return unsettled_.load(); }
  bool IsPausable() const override { return true; }
  bool IsPaused() const override { return pause_.IsPaused(); }
  util::Status Pause(bool paused) override;

  // The request's and the files' checks, then the conversion and the
  // placement of its output, in the calling process: what the job process
  // runs. `on_placed`, where given, runs once the completed output holds
  // its name (output_placement.h).
  util::Status RunInThisProcess(const std::function<void()>& on_placed = {});
  // Called on the job's thread before every frame with the progress so far:
  // how the job process keeps the engine's view of its job current. Set
  // before the job runs.
  // Told once the frames are done, before the video is put in place:
  // whether every frame was converted.
  void SetPlacingListener(std::function<void(bool)> listener) {
    placing_listener_ = std::move(listener);
  }
  void SetProgressListener(std::function<void(double)> listener) {
    progress_listener_ = std::move(listener);
  }

  const Options& options() const { return options_; }
  const VrFrameProcessor* processor() const { return processor_.get(); }
  // Where the conversion's time went; read after Process (empty when the
  // job ran in the job process).
  const FfmpegTranscoder::StageTimes& stage_times() const { return transcoder_.stage_times(); }

 private:
  // The checks made before anything is opened: the request's, then the
  // files' (no FIFO or other non-file, the output not one of the inputs).
  util::Status CheckRequest() const;
  util::Status CheckFiles() const;
  // The whole job in the job process; here when that process cannot serve.
  util::Status RunInJobProcess();
  // The files' checks, then the conversion into a partial file that is
  // placed at the end (output_placement.h, which runs `on_placed`), in this
  // process.
  util::Status ConvertInPlace(const std::function<void()>& on_placed);
  // The conversion into encode_path_.
  util::Status Convert();
  util::Status Step();

  const Options options_;
  PauseBlock pause_;
  FfmpegTranscoder transcoder_;
  std::atomic<bool> cancelled_{false};
  // The transcoder's decoder list is complete: its progress may be read.
  std::atomic<bool> started_{false};
  std::unique_ptr<VrFrameProcessor> processor_;
  // The job process while it runs the job; Pause and Cancel reach it.
  mutable std::mutex process_mutex_;
  std::unique_ptr<JobProcess> process_;
  // Its last progress, kept once it is gone.
  std::atomic<double> process_progress_{0.0};
  std::atomic<bool> ran_in_job_process_{false};
  // Cancelled, its killed process's leftovers at the output not settled
  // when it answered: the answer says so.
  std::atomic<bool> unsettled_{false};
  std::function<void(double)> progress_listener_;
  std::function<void(bool)> placing_listener_;
  // Where the conversion writes: the partial file that ConvertInPlace makes,
  // through the descriptor of its creation (its name where none is held);
  // its name, whose extension picks the container; and the same file where
  // the rewrite after the encode reaches it.
  std::string encode_path_;
  std::string encode_name_;
  std::string rewrite_path_;
};

// The checks and options of an addTranscodeJob request, and the job it
// queues: the processor the request names (its failure answered), then
// INVALID_ARGUMENT "AddTranscodeJobRequest must contain EncoderOptions"
// without encoder options and "Unsupported video_encoder_codec: <number>"
// for codecs other than H.264 and DNxHR. The output extension is checked by
// the caller first.
util::StatusOr<std::unique_ptr<DioptraTranscoder>> MakeTranscodeJob(
    const AddTranscodeJobRequest& request);

// The usage event type of a request's user flow; other flows log an error
// and count as a conversion.
scrivel::VREvent_EventType TranscodeEventType(UserFlow user_flow);

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_UTIL_DIOPTRA_TRANSCODER_H_
