/*
 * Builds small MP4 files, reads them back through the decoder and compares rotations, time base,
 * log lines and status codes with what went in. Angles start as Euler triples, become angle-axis
 * vectors inside the samples, and are turned back with GetEulerAngles for the comparison. The last
 * test needs no file: it hands raw bytes to ParseCammPacket, which sorts a packet into rotation,
 * other or short.
 */
#include "vr/pelton/video/ffmpeg_metadata_decoder.h"

#include <cstring>

#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "media/formats/mp4/ffmpeg_test_util.h"
#include "vr/pelton/video/frame_rotation_buffer.h"
#include "vr/pelton/video/mp4/camm_test_util.h"

namespace vr_pelton {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// A camm sample of `type` with `payload` bytes after the 4-byte header.
std::vector<uint8_t> Sample(int type, size_t payload, float fill = 7.5f) {
  // The type goes into byte 2 alone, so a value above 255 loses its high bits. Whole floats are
  // filled and a remainder stays zero: a payload of 11 gets two floats and three zero bytes.
  std::vector<uint8_t> out(4 + payload, 0);
  out[2] = static_cast<uint8_t>(type);
  for (size_t i = 4; i + 4 <= out.size(); i += 4) std::memcpy(&out[i], &fill, 4);
  return out;
}

std::array<double, 3> FromEuler(double yaw, double pitch, double roll) {
  // Yaw is the outermost factor and roll the innermost, the order GetEulerAngles takes apart; any
  // other order would break the round trip.
  return QuaternionToAngleAxis(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitY()) *
                               Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitX()) *
                               Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitZ()));
}

class FfmpegMetadataDecoderTest : public media::mp4::test::FfmpegFilesFixture {
 protected:
  // `-map 0:v` keeps just the video streams, so the file has no motion track until a test adds
  // one. The missing-track test relies on that.
  static std::string Plain(const std::string& name) {
    return Make(name, "-map 0:v -c:v libx264 -pix_fmt yuv420p -movflags +faststart");
  }
};

TEST_F(FfmpegMetadataDecoderTest, ReadsRotationsAndSkipsOtherSamples) {
  const std::string path = Plain("camm.mp4");
  const double euler[][3] = {
      {0.3, -0.1, 0.05}, {0.35, -0.12, 0.04}, {-1.0, 0.4, -0.3}, {2.5, 0.2, 1.0}};
  // Sample slots (512 ticks of 1/12800 s apart): rotations at 0, 3, 5 and 8;
  // a gyro, a GPS, a full GPS record and an unknown type in between, and
  // two packets too short for their type (a rotation cut at 10 bytes and a
  // full GPS record of 20).
  std::vector<std::vector<uint8_t>> samples;
  // Samples hold single-precision values, which is why the angles are later compared to within
  // 1e-6.
  auto rot = [&](int i) {
    const auto v = FromEuler(euler[i][0], euler[i][1], euler[i][2]);
    return test::CammRotationSample(float(v[0]), float(v[1]), float(v[2]));
  };
  samples.push_back(rot(0));
  // Same size as a rotation, so a decoder that went by size instead of type would add a rotation
  // at tick 512.
  samples.push_back(Sample(2, 12));  // gyro: three floats like a rotation
  samples.push_back(Sample(5, 24));  // GPS
  samples.push_back(rot(1));
  // The 6 payload bytes and the 4-byte header make the 10 bytes named in the expected log line; 16
  // and 4 make the 20 for type 6.
  samples.push_back(Sample(0, 6));  // rotation cut short
  samples.push_back(rot(2));
  samples.push_back(Sample(6, 16));  // full GPS record cut short
  samples.push_back(Sample(9, 12));  // unknown type
  samples.push_back(rot(3));
  samples.push_back(Sample(3, 12));  // acceleration
  ASSERT_TRUE(test::AddCameraMotionTrack(path, samples));

  testing_util::LogCapture log(google::GLOG_WARNING);
  std::map<long long, std::array<double, 3>> rotations;
  double time_base = 0;
  ASSERT_TRUE(FfmpegMetadataDecoder::ExtractAllFrameRotations(path, &rotations, &time_base));
  EXPECT_DOUBLE_EQ(time_base, 1.0 / 12800);
  // Map keys are stream ticks, not slots or seconds: slot 3 is tick 1536, which at 1/12800 s per
  // tick is 0.12 s.
  const int slots[] = {0, 3, 5, 8};
  ASSERT_EQ(rotations.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(rotations.count(slots[i] * 512), 1u);
    const auto angles = GetEulerAngles(rotations[slots[i] * 512]);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(angles[k], euler[i][k], 1e-6);
  }
  EXPECT_THAT(log.lines(), Contains(HasSubstr("10 bytes of sample type 0")));
  EXPECT_THAT(log.lines(), Contains(HasSubstr("20 bytes of sample type 6")));
  // The exact count shows that the four samples of other types are skipped without a warning.
  EXPECT_EQ(log.lines().size(), 2u) << log.text();

  FfmpegMetadataDecoder decoder;
  ASSERT_TRUE(decoder.Open(path, nullptr));
  long long pts;
  double r[3];
  // The values are dropped; the loop runs the decoder to the end so that the counters cover the
  // whole track: four rotations, two short packets and four of other types.
  while (decoder.GetNextFrameRotation(&pts, r)) {
  }
  EXPECT_EQ(decoder.short_packets(), 2);
  EXPECT_EQ(decoder.other_packets(), 4);
}

TEST_F(FfmpegMetadataDecoderTest, ReadsOnlyTheFirstOfTwoMotionStreams) {
  const std::string path = Plain("two.mp4");
  ASSERT_TRUE(test::AddCameraMotionTrack(
      path, {test::CammRotationSample(0, 0.5f, 0), test::CammRotationSample(0, 0.6f, 0)}, 9));
  // This rotation is about x while those of the first track are about y. A sample taken from here
  // would show 0 in component 1, even if it landed on a key the first track also uses.
  ASSERT_TRUE(test::AddCameraMotionTrack(path, {test::CammRotationSample(0.9f, 0, 0)}, 10, 100));
  testing_util::LogCapture log(google::GLOG_WARNING);
  std::map<long long, std::array<double, 3>> rotations;
  double time_base = 0;
  ASSERT_TRUE(FfmpegMetadataDecoder::ExtractAllFrameRotations(path, &rotations, &time_base));
  EXPECT_THAT(log.lines(), Contains(HasSubstr("Found 2 data streams where only 1 was expected.")));
  ASSERT_EQ(rotations.size(), 2u);
  EXPECT_FLOAT_EQ(rotations[0][1], 0.5f);
  EXPECT_FLOAT_EQ(rotations[512][1], 0.6f);
}

TEST_F(FfmpegMetadataDecoderTest, MissingTrackOrFileIsReportedAndLeavesTheMapAlone) {
  const std::string plain = Plain("plain.mp4");
  // A readable file without a motion track must give NotFound, while a file that cannot be opened
  // must fail with a different code, so a caller can tell the two apart.
  const struct {
    std::string path;
    std::string log;
    bool not_found;
  } cases[] = {
      {plain, "No data streams found in " + plain, true},
      {*dir_ + "/absent.mp4", "Unable to open " + *dir_ + "/absent.mp4, with error: -", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // New for each case, so a line logged by the first cannot satisfy the second.
    testing_util::LogCapture log;
    // Entry 5 and the time base 42 are markers that show whether a failed read cleared the map,
    // added to it or set the time base.
    std::map<long long, std::array<double, 3>> rotations = {{5, {1, 2, 3}}};
    double time_base = 42;
    EXPECT_FALSE(FfmpegMetadataDecoder::ExtractAllFrameRotations(c.path, &rotations, &time_base));
    EXPECT_EQ(rotations.size(), 1u);
    EXPECT_EQ(time_base, 42);
    EXPECT_THAT(log.lines(), Contains(HasSubstr(c.log)));
    const util::Status status =
        FfmpegMetadataDecoder::ReadAllFrameRotations(c.path, &rotations, &time_base);
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(util::IsNotFound(status), c.not_found) << status;
  }
}

TEST_F(FfmpegMetadataDecoderTest, SamplesBeyondTheFileAreAnUnreadableTrack) {
  const std::string path = Plain("cut.mp4");
  std::vector<std::vector<uint8_t>> samples;
  for (int i = 0; i < 40; ++i) samples.push_back(test::CammRotationSample(0, 0.01f * i, 0));
  // The chunk offset points a gigabyte past the samples, beyond the file.
  ASSERT_TRUE(test::AddCameraMotionTrack(path, samples, 9, 512, {}, 1u << 30));
  std::map<long long, std::array<double, 3>> rotations;
  double time_base = 0;
  // The track still declares 40 samples but none can be read. That has to surface as DataLoss, not
  // as success with an empty map.
  const util::Status status =
      FfmpegMetadataDecoder::ReadAllFrameRotations(path, &rotations, &time_base);
  EXPECT_TRUE(util::IsDataLoss(status)) << status;
  EXPECT_THAT(std::string(status.message()), HasSubstr("Only 0 of 40 camera motion samples"));
}

TEST(ParseCammPacketTest, NeverTakesOtherTypesOrShortPacketsAsRotations) {
  // Short also covers a full-length rotation holding NaN or infinity, and type -1 stands for a
  // packet without a whole 4-byte header. The payload needed depends on the type: 23 bytes are too
  // few for type 5 and 24 are enough, while type 44 passes with none.
  const struct {
    std::vector<uint8_t> bytes;
    CammPacket want;
    int type;
  } cases[] = {
      {{}, CammPacket::kShort, -1},
      {{0, 0, 0}, CammPacket::kShort, -1},
      {Sample(0, 11), CammPacket::kShort, 0},
      {Sample(0, 12), CammPacket::kRotation, 0},
      {Sample(0, 12, std::numeric_limits<float>::quiet_NaN()), CammPacket::kShort, 0},
      {Sample(0, 12, std::numeric_limits<float>::infinity()), CammPacket::kShort, 0},
      {Sample(1, 12), CammPacket::kOther, 1},
      {Sample(2, 12), CammPacket::kOther, 2},
      {Sample(2, 8), CammPacket::kShort, 2},
      {Sample(5, 23), CammPacket::kShort, 5},
      {Sample(5, 24), CammPacket::kOther, 5},
      {Sample(6, 56), CammPacket::kOther, 6},
      {Sample(7, 12), CammPacket::kOther, 7},
      {Sample(300, 0), CammPacket::kOther, 44},  // type byte 300 & 0xff
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes.size() << " bytes, type " << c.type);
    // Neither start value is an expected result, so the checks show that the type is written in
    // each case and that r[0] is left alone unless the packet is a rotation.
    double r[3] = {-1, -1, -1};
    int type = 99;
    EXPECT_EQ(ParseCammPacket(c.bytes.data(), static_cast<int>(c.bytes.size()), r, &type), c.want);
    EXPECT_EQ(type, c.type);
    if (c.want == CammPacket::kRotation) {
      EXPECT_EQ(r[0], 7.5);
    } else {
      EXPECT_EQ(r[0], -1);
    }
  }
}

}  // namespace
}  // namespace vr_pelton
