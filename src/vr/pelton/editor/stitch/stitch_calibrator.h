// Calibrates the two cameras of a stereo rig from pairs of simultaneous left
// and right frames. Frames of all pairs, taken at different moments, are
// observations of one fixed pair of cameras: every verified left/right match
// becomes one track of the two views, and both cameras are then estimated
// from the rig's priors with the field-of-view prior bundle adjuster.
//
//   StitchCalibrator calibrator(options);
//   RETURN_IF_ERROR(calibrator.Initialize(default_model));   // two views
//   RETURN_IF_ERROR(calibrator.AddFrames(pairs));             // any number of times
//   RETURN_IF_ERROR(calibrator.ComputeModel());
//   RETURN_IF_ERROR(calibrator.ScaleModelToDimensions(video_width, video_height));
//   vision::sfm::Model cameras = calibrator.FinalModel();
//
// One thread uses a calibrator at a time; `AddFrames` detects and matches on
// short-lived pools of `num_threads` workers.
#ifndef VR_PELTON_EDITOR_STITCH_STITCH_CALIBRATOR_H_
#define VR_PELTON_EDITOR_STITCH_STITCH_CALIBRATOR_H_

#include <cstdint>
#include <string>
#include <vector>

#include "image/wimage/wimage.h"
#include "util/task/status.h"
#include "vision/sfm/model.h"

namespace vr_pelton {
namespace lathe {

class StitchCalibrator {
 public:
  struct Options {
    // Hold the radial distortion at its priors (variance 0 from the first
    // rescale to the frame size on).
    bool fix_radial_distortion = false;
    // Divide the prior covariances by the number of frame pairs added.
    bool scale_priors_by_num_pairs = true;
    // Workers of each detection and matching pool; solver threads.
    int num_threads = 8;
    double function_tolerance = 1e-12;
    int max_num_iterations = 100;
  };

  // Wall time spent per stage over all calls so far, in seconds.
  struct StageTimes {
    double detection = 0;
    double matching = 0;
    double tracks = 0;
    double adjustment = 0;
  };

  using Pair = std::vector<WImageBufferC<uint8_t, 3>>;

  explicit StitchCalibrator(const Options& options);

  // Takes a copy of the two-view initial model (views named "view-0" and
  // "view-1"). INVALID_ARGUMENT for a model with another number of views or
  // without those names; the calibrator then stays as it was.
  util::Status Initialize(const vision::sfm::Model& model);

  // Detects features in every frame, matches each pair's left frame against
  // its right one and adds the verified matches as tracks. The first call
  // fixes the frame size and rescales the priors to it. A pair whose frames
  // do not match well enough adds nothing.
  util::Status AddFrames(const std::vector<Pair>& pairs);

  // Checks that every pair holds two frames of the one frame size (taken
  // from the first pair on the first call, when the priors are rescaled).
  util::Status ValidatePairsInitDimensions(const std::vector<Pair>& pairs);

  // Estimates both cameras from the tracks. INTERNAL "Model estimation
  // failed" when the estimation (any of its bundle adjustments included)
  // fails; no cameras of a failed solve are kept.
  util::Status ComputeModel();

  // Rescales the calibrated cameras' intrinsics to another image size.
  util::Status ScaleModelToDimensions(int width, int height);

  // The two calibrated views with names and metadata, without tracks.
  vision::sfm::Model FinalModel() const;

  // The model that receives the tracks, its priors at the frame size.
  const vision::sfm::Model& model() const { return model_; }
  int num_pairs() const { return num_pairs_; }
  const StageTimes& stage_times() const { return stage_times_; }

 private:
  Options options_;
  bool initialized_ = false;
  int frame_width_ = 0;
  int frame_height_ = 0;
  vision::sfm::Model model_;
  vision::sfm::Model calibrated_model_;
  int num_pairs_ = 0;
  std::vector<std::string> view_names_;
  StageTimes stage_times_;
};

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_STITCH_STITCH_CALIBRATOR_H_
