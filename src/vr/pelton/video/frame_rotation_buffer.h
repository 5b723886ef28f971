// Camera rotations over time, for stabilisation. The recorded samples
// (angle-axis vectors keyed by ticks of the motion stream) are optionally
// centred on the first heading and high-pass filtered per axis, then go into
// a FrameRotationBuffer keyed by microseconds, which interpolates the
// rotation at any frame time.
//
//   std::map<long long, std::array<double, 3>> samples = ...;
//   CenterFirstRotation(&samples);
//   HighpassAngularFrequencyFilter filter(options);
//   ApplyMotionFilterToRotation(&samples, time_base, &filter);
//   FrameRotationBuffer buffer;
//   AxisMapToFrameRotationBuffer(samples, time_base, &buffer);
//   lumen::math::Rotation<float> r;
//   if (buffer.GetRotation(frame_time_us, &r)) ...
//
// Euler angles here are yaw about y, pitch about x and roll about z with
// R = Ry(yaw)·Rx(pitch)·Rz(roll).
#ifndef VR_PELTON_VIDEO_FRAME_ROTATION_BUFFER_H_
#define VR_PELTON_VIDEO_FRAME_ROTATION_BUFFER_H_

#include <array>
#include <map>
#include <utility>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "geo/render/lumen/math/matrix.h"
#include "geo/render/lumen/math/rotation.h"

namespace vr_pelton {

class FrameRotationBuffer {
 public:
  // Keeps the first sample of a given microsecond.
  void AddRotation(long long time_us, const std::array<float, 3>& angle_axis);
  // The first sample before the first, the last at or after the last, the
  // spherical interpolation of the two neighbours in between. False when
  // the buffer is empty.
  bool GetRotation(long long time_us, lumen::math::Rotation<float>* rotation) const;
  bool GetTransform(long long time_us, lumen::math::Matrix<4, float>* matrix) const;
  // Drops every sample older than the newest one at or before `time_us`.
  void CleanupBuffers(long long time_us);
  void Clear() { rotations_.clear(); }
  bool Empty() const { return rotations_.empty(); }
  size_t size() const { return rotations_.size(); }

 private:
  std::map<long long, std::array<float, 3>> rotations_;
};

class MotionFilter {
 public:
  virtual ~MotionFilter() = default;
  // Fed the samples once, in increasing time.
  virtual Eigen::Quaterniond FilterMotion(const Eigen::Quaterniond& rotation,
                                          double time_seconds) = 0;
  virtual void SetViewerOrientation(const Eigen::Quaterniond& orientation) = 0;
};

struct HighpassAngularFrequencyFilterOptions {
  double cutoff_frequency = 0.5;  // Hz
  bool filter_yaw = false;
  bool filter_pitch = false;
  bool filter_roll = false;
  // The largest correction kept on a filtered axis, radians.
  double max_offset_radians = 0;
};

// Removes the slow part of each flagged axis from the rotation, so that what
// the stitcher cancels is only the shake, and never more than
// max_offset_radians on that axis. Unflagged axes pass through whole.
class HighpassAngularFrequencyFilter : public MotionFilter {
 public:
  // cutoff_frequency > 0 and max_offset_radians >= 0 (programming errors).
  explicit HighpassAngularFrequencyFilter(const HighpassAngularFrequencyFilterOptions& options);
  Eigen::Quaterniond FilterMotion(const Eigen::Quaterniond& rotation, double time_seconds) override;
  void SetViewerOrientation(const Eigen::Quaterniond& orientation) override;

 private:
  HighpassAngularFrequencyFilterOptions options_;
  double last_timestamp_ = 1.7976931348623157e308;
  double filtered_angles_[3] = {0, 0, 0};
  double rc_;
};

using RotationSamples = std::map<long long, std::array<double, 3>>;

// Nothing when time_base <= 0.
void ApplyMotionFilterToRotation(RotationSamples* samples, double time_base, MotionFilter* filter);
void AxisMapToFrameRotationBuffer(const RotationSamples& samples, double time_base,
                                  FrameRotationBuffer* buffer);
// Turns every sample by minus the first sample's yaw.
void CenterFirstRotation(RotationSamples* samples);
// (smallest, largest) yaw in degrees relative to the first sample.
std::pair<double, double> GetRelativeYawRangeDegrees(const RotationSamples& samples);
// (yaw, pitch, roll) in radians.
std::array<double, 3> GetEulerAngles(const Eigen::Matrix3d& R);
std::array<double, 3> GetEulerAngles(const std::array<double, 3>& angle_axis);

// Angle-axis vector <-> unit quaternion; the zero vector is the identity.
Eigen::Quaterniond AngleAxisToQuaternion(const std::array<double, 3>& v);
std::array<double, 3> QuaternionToAngleAxis(const Eigen::Quaterniond& q);

}  // namespace vr_pelton

#endif  // VR_PELTON_VIDEO_FRAME_ROTATION_BUFFER_H_
