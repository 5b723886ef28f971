#include "vr/pelton/video/frame_rotation_buffer.h"

#include <cmath>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vr_pelton {
namespace {

std::array<double, 3> FromEuler(double yaw, double pitch, double roll) {
  const Eigen::Quaterniond q = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitY()) *
                               Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitX()) *
                               Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitZ());
  return QuaternionToAngleAxis(q);
}

std::array<double, 3> ToEuler(const lumen::math::Rotation<float>& r) {
  const auto& q = r.GetQuaternion();
  return GetEulerAngles(Eigen::Quaterniond(q[3], q[0], q[1], q[2]).toRotationMatrix());
}

void ExpectAngles(const std::array<double, 3>& got, double yaw, double pitch, double roll,
                  double tol = 1e-9) {
  EXPECT_NEAR(got[0], yaw, tol);
  EXPECT_NEAR(got[1], pitch, tol);
  EXPECT_NEAR(got[2], roll, tol);
}

TEST(EulerAnglesTest, RecoversYawPitchRoll) {
  const double cases[][3] = {{0, 0, 0},   {0.5, 0, 0},       {0, -0.4, 0},
                             {0, 0, 1.1}, {-2.9, 0.3, -0.7}, {1.2, -1.3, 3.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c[0] << " " << c[1] << " " << c[2]);
    ExpectAngles(GetEulerAngles(FromEuler(c[0], c[1], c[2])), c[0], c[1], c[2]);
  }
}

TEST(FrameRotationBufferTest, InterpolatesAndHoldsTheEnds) {
  FrameRotationBuffer buffer;
  lumen::math::Rotation<float> r;
  EXPECT_FALSE(buffer.GetRotation(0, &r));
  // Yaw 0.2 at 1 ms and 0.6 at 3 ms, about the same axis: slerp is linear in
  // the angle.
  buffer.AddRotation(1000, {0, 0.2f, 0});
  buffer.AddRotation(3000, {0, 0.6f, 0});
  buffer.AddRotation(3000, {0, 2.0f, 0});  // same microsecond: the first stays
  const struct {
    long long t;
    double yaw;
  } cases[] = {{-5000, 0.2}, {1000, 0.2}, {1500, 0.3}, {2000, 0.4}, {3000, 0.6}, {90000, 0.6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    ASSERT_TRUE(buffer.GetRotation(c.t, &r));
    ExpectAngles(ToEuler(r), c.yaw, 0, 0, 1e-5);
  }
  lumen::math::Matrix<4, float> m;
  ASSERT_TRUE(buffer.GetTransform(2000, &m));
  buffer.CleanupBuffers(3500);
  EXPECT_EQ(buffer.size(), 1u);
  buffer.Clear();
  EXPECT_TRUE(buffer.Empty());
}

TEST(FrameRotationBufferTest, SlerpsBetweenDifferentAxes) {
  FrameRotationBuffer buffer;
  buffer.AddRotation(0, {0, 0, 0});
  const auto end = FromEuler(0, 0.8, 0);
  buffer.AddRotation(1000000, {float(end[0]), float(end[1]), float(end[2])});
  lumen::math::Rotation<float> r;
  ASSERT_TRUE(buffer.GetRotation(250000, &r));
  ExpectAngles(ToEuler(r), 0, 0.2, 0, 1e-5);
}

TEST(AxisMapToFrameRotationBufferTest, ConvertsTicksToRoundedMicroseconds) {
  RotationSamples samples = {{1, {0, 0.1, 0}}, {3, {0, 0.3, 0}}};
  FrameRotationBuffer buffer;
  buffer.AddRotation(77, {0, 0, 0});
  // 1.5 us and 4.5 us round away from zero to 2 and 5.
  AxisMapToFrameRotationBuffer(samples, 1.5e-6, &buffer);
  lumen::math::Rotation<float> r;
  ASSERT_TRUE(buffer.GetRotation(2, &r));
  ExpectAngles(ToEuler(r), 0.1, 0, 0, 1e-6);
  ASSERT_TRUE(buffer.GetRotation(3, &r));  // a third of the way from 2 to 5
  ExpectAngles(ToEuler(r), 0.1 + 0.2 / 3, 0, 0, 1e-5);
  ASSERT_TRUE(buffer.GetRotation(5, &r));
  ExpectAngles(ToEuler(r), 0.3, 0, 0, 1e-6);
  EXPECT_EQ(buffer.size(), 2u);
}

TEST(CenterFirstRotationTest, RemovesTheFirstHeadingFromAll) {
  RotationSamples samples = {{10, FromEuler(M_PI / 6, 0.2, -0.1)},
                             {20, FromEuler(M_PI / 6 + 0.5, -0.3, 0.4)}};
  CenterFirstRotation(&samples);
  ExpectAngles(GetEulerAngles(samples[10]), 0, 0.2, -0.1);
  ExpectAngles(GetEulerAngles(samples[20]), 0.5, -0.3, 0.4);
  RotationSamples empty;
  CenterFirstRotation(&empty);
  CenterFirstRotation(nullptr);

  RotationSamples turn = {
      {0, FromEuler(1.0, 0, 0)}, {1, FromEuler(0.5, 0, 0)}, {2, FromEuler(1.75, 0, 0)}};
  const auto range = GetRelativeYawRangeDegrees(turn);
  EXPECT_NEAR(range.first, -0.5 * 180 / M_PI, 1e-9);
  EXPECT_NEAR(range.second, 0.75 * 180 / M_PI, 1e-9);
  EXPECT_EQ(GetRelativeYawRangeDegrees({{0, FromEuler(1.0, 0, 0)}}), std::make_pair(0.0, 0.0));
}

// Samples at 30 Hz: yaw 0 at first, then a turn to 1 rad; pitch and roll
// constant. What remains of each axis after filtering is what the stitcher
// then cancels.
RotationSamples TurnSamples() {
  RotationSamples samples;
  for (int i = 0; i < 90; ++i) samples[i] = FromEuler(i == 0 ? 0.0 : 1.0, 0.1, -0.2);
  return samples;
}

struct ModeCase {
  const char* name;
  HighpassAngularFrequencyFilterOptions options;
  // Expected remaining yaw at samples 1 and 89, pitch and roll at every one.
  double yaw1, yaw89, pitch, roll;
};

TEST(HighpassAngularFrequencyFilterTest, FollowsEachMotionMode) {
  const ModeCase cases[] = {
      // Whole rotation cancelled: nothing filtered.
      {"yaw_tilt_roll", {0.5, false, false, false, M_PI}, 1.0, 1.0, 0.1, -0.2},
      // Recorded yaw stays in the picture: none of it is left to cancel.
      {"tilt_roll", {0.5, true, false, false, 0}, 0.0, 0.0, 0.1, -0.2},
      // Yaw correction capped at 0.262 rad and relaxing as the turn settles.
      {"filtered_yaw", {0.5, true, false, false, 0.262}, 0.262, 0.0, 0.1, -0.2},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    RotationSamples samples = TurnSamples();
    HighpassAngularFrequencyFilter filter(c.options);
    ApplyMotionFilterToRotation(&samples, 1.0 / 30, &filter);
    ExpectAngles(GetEulerAngles(samples[0]), 0, 0.1, -0.2, 1e-9);
    ExpectAngles(GetEulerAngles(samples[1]), c.yaw1, c.pitch, c.roll, 1e-9);
    ExpectAngles(GetEulerAngles(samples[89]), c.yaw89, c.pitch, c.roll, 2e-3);
    double previous = 1e9;
    for (int i = 1; i < 90; ++i) {
      const double yaw = GetEulerAngles(samples[i])[0];
      EXPECT_LE(yaw, c.yaw1 + 1e-9) << i;
      if (c.name == std::string("filtered_yaw")) {
        EXPECT_LE(yaw, previous + 1e-12) << i;
        EXPECT_GE(yaw, 0) << i;
      }
      previous = yaw;
    }
  }
}

TEST(HighpassAngularFrequencyFilterTest, ShakePassesWhileSlowTurnsStay) {
  // A slow yaw sweep with a 10 Hz wobble: the filter keeps the sweep in the
  // picture, so what is left to cancel is about the wobble alone.
  RotationSamples samples;
  for (int i = 0; i < 300; ++i) {
    const double t = i / 100.0;
    samples[i] = FromEuler(0.3 * t + 0.02 * std::sin(2 * M_PI * 10 * t), 0, 0);
  }
  HighpassAngularFrequencyFilter filter({0.5, true, false, false, M_PI});
  ApplyMotionFilterToRotation(&samples, 0.01, &filter);
  for (int i = 150; i < 300; ++i) {
    const double t = i / 100.0;
    // The low-pass lags a ramp of 0.3 rad/s by about 0.3·rc.
    EXPECT_NEAR(GetEulerAngles(samples[i])[0], 0.02 * std::sin(2 * M_PI * 10 * t) + 0.3 / M_PI,
                0.01)
        << i;
  }
}

TEST(ApplyMotionFilterToRotationTest, NonPositiveTimeBaseChangesNothing) {
  RotationSamples samples = TurnSamples();
  const RotationSamples before = samples;
  HighpassAngularFrequencyFilter filter({0.5, true, true, true, 0});
  ApplyMotionFilterToRotation(&samples, 0, &filter);
  ApplyMotionFilterToRotation(&samples, -1, &filter);
  EXPECT_EQ(samples, before);
}

TEST(HighpassAngularFrequencyFilterDeathTest, RejectsBadOptions) {
  EXPECT_DEATH(HighpassAngularFrequencyFilter({0, true, false, false, 0}),
               "Cutoff frequency must be positive");
  EXPECT_DEATH(HighpassAngularFrequencyFilter({0.5, true, false, false, -1}),
               "Max offset must be non-negative");
}

}  // namespace
}  // namespace vr_pelton
