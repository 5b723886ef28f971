/*
 * Converts between angle-axis vectors, quaternions and Euler angles, and builds centring,
 * filtering and time lookup of samples on those conversions. Samples are edited in place as
 * doubles, each turned into an Eigen quaternion and back, and become floats when copied into the
 * buffer. The buffer's sorted map lets a lookup find the two neighbours of a time. The filter
 * carries its last time and smoothed angles from one call to the next, so its calls must come in
 * time order.
 */
#include "vr/pelton/video/frame_rotation_buffer.h"

#include <cmath>
#include <limits>

#include "geo/render/lumen/math/matrix_utils.h"
#include "glog/logging.h"

namespace vr_pelton {
namespace {

using lumen::math::Angle;
using lumen::math::Rotation;
using lumen::math::Vector;

Rotation<float> AngleAxisToRotation(const std::array<float, 3>& v) {
  const Vector<3, float> axis(v[0], v[1], v[2]);
  Rotation<float> r;
  r.SetAxisAndAngle(axis, Angle<float>::FromRadians(axis.Length()));
  return r;
}

// Into [-pi, pi).
double WrapAngle(double d) {
  // One turn is enough for the difference of two angles in [-pi, pi]: 3.0 - (-3.0) = 6.0 becomes
  // about -0.283. The floor step handles values further out.
  if (d < -M_PI) d += 2 * M_PI;
  if (d >= M_PI) d -= 2 * M_PI;
  if (d < -M_PI || d >= M_PI) d -= 2 * M_PI * std::floor((d + M_PI) / (2 * M_PI));
  return d;
}

}  // namespace

Eigen::Quaterniond AngleAxisToQuaternion(const std::array<double, 3>& v) {
  const Eigen::Vector3d a(v[0], v[1], v[2]);
  const double angle = a.norm();
  // A zero vector has no axis and would divide by zero; a NaN or infinite one also becomes no
  // rotation.
  if (angle == 0 || !std::isfinite(angle)) return Eigen::Quaterniond::Identity();
  return Eigen::Quaterniond(Eigen::AngleAxisd(angle, a / angle));
}

std::array<double, 3> QuaternionToAngleAxis(const Eigen::Quaterniond& q) {
  // Normalised first because products of quaternions drift from unit length, which the conversion
  // expects.
  const Eigen::AngleAxisd aa(q.normalized());
  const Eigen::Vector3d v = aa.axis() * aa.angle();
  return {v.x(), v.y(), v.z()};
}

void FrameRotationBuffer::AddRotation(long long time_us, const std::array<float, 3>& angle_axis) {
  rotations_.emplace(time_us, angle_axis);
}

bool FrameRotationBuffer::GetRotation(long long time_us, Rotation<float>* rotation) const {
  if (rotations_.empty()) return false;
  // The first sample strictly later than time_us, so a time equal to a sample's makes that sample
  // `prev`, with weight 0.
  auto next = rotations_.upper_bound(time_us);
  if (next == rotations_.begin()) {
    *rotation = AngleAxisToRotation(next->second);
    return true;
  }
  auto prev = std::prev(next);
  if (next == rotations_.end()) {
    *rotation = AngleAxisToRotation(prev->second);
    return true;
  }
  // Subtracting as integers first keeps the precision a float would lose on large microsecond
  // counts. Map keys differ, so the divisor is never zero. With samples at 1000 and 3000, time
  // 1500 gives w = 0.25.
  const float w =
      static_cast<float>(time_us - prev->first) / static_cast<float>(next->first - prev->first);
  *rotation = Rotation<float>::Slerp(AngleAxisToRotation(prev->second),
                                     AngleAxisToRotation(next->second), w);
  return true;
}

bool FrameRotationBuffer::GetTransform(long long time_us,
                                       lumen::math::Matrix<4, float>* matrix) const {
  Rotation<float> r;
  if (!GetRotation(time_us, &r)) return false;
  *matrix = lumen::math::RotationMatrixH(r);
  return true;
}

void FrameRotationBuffer::CleanupBuffers(long long time_us) {
  auto next = rotations_.upper_bound(time_us);
  // Nothing is old enough, or the buffer is empty; std::prev would be invalid here. Otherwise the
  // sample before `next` stays, since GetRotation needs it as the left neighbour.
  if (next == rotations_.begin()) return;
  rotations_.erase(rotations_.begin(), std::prev(next));
}

HighpassAngularFrequencyFilter::HighpassAngularFrequencyFilter(
    const HighpassAngularFrequencyFilterOptions& options)
    : options_(options) {
  CHECK(options.cutoff_frequency > 0) << "Cutoff frequency must be positive";
  CHECK(options.max_offset_radians >= 0) << "Max offset must be non-negative";
  // Time constant of the low-pass in seconds: 0.5 Hz gives 1/pi, about 0.318.
  rc_ = 1.0 / (2 * M_PI * options.cutoff_frequency);
}

void HighpassAngularFrequencyFilter::SetViewerOrientation(const Eigen::Quaterniond&) {
  LOG(WARNING) << "Unexpected call to SetViewerOrientation for HighpassAngularFrequencyFilter.";
}

Eigen::Quaterniond HighpassAngularFrequencyFilter::FilterMotion(const Eigen::Quaterniond& q,
                                                                double t) {
  const bool flags[3] = {options_.filter_yaw, options_.filter_pitch, options_.filter_roll};
  if (!flags[0] && !flags[1] && !flags[2]) return q;
  double alpha = 0;
  // The start value of last_timestamp_ is the largest double, so the first call leaves alpha at 0
  // and the smoothed angle starts at the sample itself. A repeated or earlier time restarts it the
  // same way.
  if (t > last_timestamp_) {
    const double dt = t - last_timestamp_;
    // Weight of the old angle, rc / (rc + dt): at 30 Hz with a 0.5 Hz cutoff it is about 0.905.
    alpha = 1 - dt / (rc_ + dt);
  }
  last_timestamp_ = t;
  const std::array<double, 3> angles = GetEulerAngles(q.toRotationMatrix());
  static const Eigen::Vector3d kAxes[3] = {Eigen::Vector3d::UnitY(), Eigen::Vector3d::UnitX(),
                                           Eigen::Vector3d::UnitZ()};
  const double max_offset = options_.max_offset_radians;
  Eigen::Quaterniond a = Eigen::Quaterniond::Identity();
  for (int i = 0; i < 3; ++i) {
    if (!flags[i]) continue;
    const double phi = angles[i];
    const double p = filtered_angles_[i];
    // Blends the angles as points on the unit circle, so 3.1 and -3.1 average to near pi and not
    // to 0.
    double f = std::atan2(alpha * std::sin(p) + (1 - alpha) * std::sin(phi),
                          alpha * std::cos(p) + (1 - alpha) * std::cos(phi));
    // Keeps the smoothed angle within max_offset of the recorded one. For a jump from 0 to 1 rad
    // capped at 0.262, f is raised to 0.738 and 0.262 remains. The capped value is stored, so the
    // next call continues from it.
    const double d = WrapAngle(f - phi);
    if (d < -max_offset) {
      f = WrapAngle(phi - max_offset);
    } else if (d > max_offset) {
      f = WrapAngle(phi + max_offset);
    }
    filtered_angles_[i] = f;
    // Each inverse goes on the left, giving Rz·Rx·Ry of the negated angles, the inverse of the
    // Euler order. With all three axes flagged and max_offset 0, the result is the identity.
    a = Eigen::Quaterniond(Eigen::AngleAxisd(-f, kAxes[i])) * a;
  }
  return a * q;
}

void ApplyMotionFilterToRotation(RotationSamples* samples, double time_base, MotionFilter* filter) {
  // Written as a negation so that NaN is refused too.
  if (!(time_base > 0)) return;
  for (auto& [ts, v] : *samples) {
    v = QuaternionToAngleAxis(
        filter->FilterMotion(AngleAxisToQuaternion(v), static_cast<double>(ts) * time_base));
  }
}

void AxisMapToFrameRotationBuffer(const RotationSamples& samples, double time_base,
                                  FrameRotationBuffer* buffer) {
  buffer->Clear();
  for (const auto& [ts, v] : samples) {
    const double us = static_cast<double>(ts) * (time_base * 1000000.0);
    // Keeps llround within the range of long long, which ends near 9.22e18.
    if (!std::isfinite(us) || std::fabs(us) > 9.2e18) continue;
    buffer->AddRotation(std::llround(us), {static_cast<float>(v[0]), static_cast<float>(v[1]),
                                           static_cast<float>(v[2])});
  }
}

void CenterFirstRotation(RotationSamples* samples) {
  if (samples == nullptr || samples->empty()) return;
  // Read before the loop, which overwrites the first sample. Yaw is the outermost rotation, so
  // turning from the left by -yaw0 leaves pitch and roll as they were.
  const double yaw0 = GetEulerAngles(samples->begin()->second)[0];
  const Eigen::Quaterniond m(Eigen::AngleAxisd(-yaw0, Eigen::Vector3d::UnitY()));
  for (auto& entry : *samples) {
    entry.second = QuaternionToAngleAxis(m * AngleAxisToQuaternion(entry.second));
  }
}

std::pair<double, double> GetRelativeYawRangeDegrees(const RotationSamples& samples) {
  if (samples.size() < 2) return {0, 0};
  // A copy, because centring rewrites its input. Yaws of 1.0, 0.5 and 1.75 rad become 0, -0.5 and
  // 0.75, or about -28.6 to 43 degrees. Yaw wraps at half a turn, so 200 degrees counts as -160.
  RotationSamples centred = samples;
  CenterFirstRotation(&centred);
  double lo = 0, hi = 0;
  for (const auto& entry : centred) {
    const double yaw = GetEulerAngles(entry.second)[0];
    lo = std::min(lo, yaw);
    hi = std::max(hi, yaw);
  }
  return {lo * 57.29577951308232, hi * 57.29577951308232};
}

std::array<double, 3> GetEulerAngles(const Eigen::Matrix3d& R) {
  const double yaw = std::atan2(R(0, 2), R(2, 2));
  // The root is |cos(pitch)|, so pitch stays within a quarter turn either way. Roll is read after
  // undoing the yaw, which keeps it defined when cos(pitch) is near zero.
  const double pitch = std::atan2(-R(1, 2), std::sqrt(R(1, 0) * R(1, 0) + R(1, 1) * R(1, 1)));
  const double roll = std::atan2(R(2, 1) * std::sin(yaw) - R(0, 1) * std::cos(yaw),
                                 R(0, 0) * std::cos(yaw) - R(2, 0) * std::sin(yaw));
  return {yaw, pitch, roll};
}

std::array<double, 3> GetEulerAngles(const std::array<double, 3>& angle_axis) {
  return GetEulerAngles(AngleAxisToQuaternion(angle_axis).toRotationMatrix());
}

}  // namespace vr_pelton
