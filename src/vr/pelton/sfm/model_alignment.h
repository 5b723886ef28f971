// Operations on calibrated models that a multi-camera rig calibration offers
// besides the stereo road: chaining models of consecutive stretches of a
// recording into one frame, merging views and tracks of several models,
// re-orienting a two-camera calibration, removing outliers, finding dropped
// frames from timestamps, and two camera predicates.
//
//   std::vector<std::unique_ptr<Model>> stretches = ...;
//   AlignModelSequence(stretches, /*num_cameras_in_rig=*/2);
//   CopyEstimatedViewsAndTracks(stretches, &whole);
#ifndef VR_PELTON_SFM_MODEL_ALIGNMENT_H_
#define VR_PELTON_SFM_MODEL_ALIGNMENT_H_

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "vision/sfm/camera.h"
#include "vision/sfm/model.h"

namespace vr_pelton {

// Moves `model2` rigidly so that its view (smallest id + n - 1) takes the pose
// of `model1`'s last view: the same rig camera at the seam of two stretches.
void AlignNeighbourModels(const vision::sfm::Model& model1, vision::sfm::Model* model2,
                          int num_cameras_in_rig);
// Aligns every model to its predecessor, so all end up in the first's frame.
void AlignModelSequence(const std::vector<std::unique_ptr<vision::sfm::Model>>& models,
                        int num_cameras_in_rig);
// Copies cameras not yet estimated in `model` and every point of a track
// `model` holds from the sources, in order.
void CopyEstimatedViewsAndTracks(
    const std::vector<std::unique_ptr<vision::sfm::Model>>& sources, vision::sfm::Model* model);
// A model with `view_source`'s views (ids 0 … n-1, metadata copied) whose
// features are those of the same view in every track source, in order.
std::unique_ptr<vision::sfm::Model> BuildModelFromViewAndTrackSources(
    const vision::sfm::Model& view_source,
    const std::vector<std::unique_ptr<vision::sfm::Model>>& track_sources);
// Rotates the whole model about the origin.
void RotateCalibration(const double* angle_axis, vision::sfm::Model* model);
// Moves a two-view calibration so the midpoint of its cameras is the origin
// and their mean deviation from the prior orientations is removed.
void NormalizeCalibrationUsingMeanOrientation(vision::sfm::Model* model);
// Removes observations whose reprojection error exceeds `feature_threshold`
// pixels, then views whose RMS error exceeds `view_factor` times the mean.
// Returns (removed views, removed observations).
std::pair<int, int> RemoveOutlierViewsAndFeatures(double feature_threshold, double view_factor,
                                                  vision::sfm::Model* model);
// Removes observations of points outside the cone of `max_fov` degrees about
// each camera's optical axis; returns how many.
int RemoveFeaturesBeyondMaxFOV(double max_fov, vision::sfm::Model* model);
// Indices of the frames that follow a gap of at least one missing frame, from
// timestamps in microseconds.
std::vector<int> GetFrameDropIndices(const std::vector<int64_t>& timestamps);
// Whether views 0 and 1 face the same half-space (a stereo rig rather than
// back-to-back cameras), from their orientation priors.
bool IsStereoCameraRig(const vision::sfm::Model& model);

}  // namespace vr_pelton

namespace vision {
namespace image {

// Splits a Gaussian blur of `sigma` into `levels` pyramid halvings (at most
// `max_levels`) and the blur left at that level's scale.
void DecomposeSigmaWithPyramid(float sigma, int max_levels, int* levels, float* residual_sigma);

}  // namespace image
}  // namespace vision

#endif  // VR_PELTON_SFM_MODEL_ALIGNMENT_H_
