#include "vr/pelton/video/mp4/camera_motion_track_copy.h"

#include <fstream>
#include <iterator>

#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "media/formats/mp4/ffmpeg_test_util.h"
#include "vr/pelton/video/mp4/camm_test_util.h"
#include "vr/pelton/video/mp4/parse_pelton_video_metadata.h"

namespace vr_pelton {
namespace {

using media::mp4::test::RunAndCapture;
using ::testing::HasSubstr;

class CameraMotionTrackCopyTest : public media::mp4::test::FfmpegFilesFixture {
 protected:
  // A one-second clip with a camera-motion track of 25 rotations.
  static std::string Source(const std::string& name) {
    const std::string path = Make(name, "-map 0:v -map 1:a -c:v libx264 -pix_fmt yuv420p -c:a aac "
                                        "-movflags +faststart");
    std::vector<std::vector<uint8_t>> samples;
    for (int i = 0; i < 25; ++i) samples.push_back(test::CammRotationSample(0.01f * i, -0.5f, i));
    EXPECT_TRUE(test::AddCameraMotionTrack(path, samples));
    return path;
  }
};

// ffmpeg's own reading of the data streams: tag, packet count and the bytes.
std::string DataStreams(const std::string& path) {
  return RunAndCapture("ffprobe -v error -select_streams d -show_entries "
                       "stream=codec_tag_string,nb_frames -of csv=p=0 '" + path + "'") +
         RunAndCapture("ffprobe -v error -select_streams d -show_entries packet=pts_time,size "
                       "-of csv=p=0 '" + path + "'");
}

std::string FrameMd5(const std::string& path, const std::string& map) {
  return RunAndCapture("ffmpeg -v error -i '" + path + "' -map " + map +
                       " -c copy -f framemd5 - | grep -v '^#'");
}

// The oracles are ffprobe (the copied track's tag, sample times and sizes,
// and every other stream's samples, unchanged) and the metadata reader (the
// rotations it decodes from the copied samples).
TEST_F(CameraMotionTrackCopyTest, TheCopiedTrackReadsBackEqual) {
  const std::string source = Source("source.mp4");
  const std::string source_data = DataStreams(source);
  ASSERT_THAT(source_data, HasSubstr("camm,25"));
  auto want = ParsePeltonVideoMetadata(source);
  ASSERT_NE(want, nullptr);
  ASSERT_EQ(want->camera_motion.size(), 25u);

  struct Case {
    const char* name;
    const char* options;
  } cases[] = {
      {"moov_last.mp4", "-c:v libx264 -pix_fmt yuv420p -c:a copy"},
      {"moov_first.mp4", "-c:v libx264 -pix_fmt yuv420p -c:a copy -movflags +faststart"},
      {"moov_last.mov", "-c:v libx264 -pix_fmt yuv420p -c:a copy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = *dir_ + "/" + c.name;
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -i '" + source +
                           "' -map 0:v -map 0:a " + c.options + " '" + output + "'")
                              .c_str()),
              0);
    const std::string video = FrameMd5(output, "0:v");
    const std::string audio = FrameMd5(output, "0:a");
    util::StatusOr<int> copied = CopyCameraMotionTracks(source, output);
    ASSERT_TRUE(copied.ok()) << copied.status();
    EXPECT_EQ(copied.value(), 1);
    EXPECT_EQ(DataStreams(output), source_data);
    EXPECT_EQ(FrameMd5(output, "0:v"), video);
    EXPECT_EQ(FrameMd5(output, "0:a"), audio);
    auto got = ParsePeltonVideoMetadata(output);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->camera_motion, want->camera_motion);
    EXPECT_EQ(got->camm_pts, want->camm_pts);
  }
}

TEST_F(CameraMotionTrackCopyTest, ATrackThatCannotBeCarriedIsLeftOut) {
  const std::string plain = Make("plain.mp4", "-map 0:v -c:v libx264 -pix_fmt yuv420p");
  const std::vector<std::vector<uint8_t>> samples = {test::CammRotationSample(1, 2, 3)};
  struct Case {
    const char* name;
    std::vector<uint8_t> extra;
    uint32_t offset_bias;
    const char* warning;
  } cases[] = {
      {"tref.mp4", media::mp4::test::Box("tref", media::mp4::test::Box("cdsc", {0, 0, 0, 1})), 0,
       "it refers to other tracks"},
      {"outside.mp4", {}, 1 << 20, "its samples lie outside the source file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = Make(c.name, "-map 0:v -c:v libx264 -pix_fmt yuv420p "
                                            "-movflags +faststart");
    ASSERT_TRUE(test::AddCameraMotionTrack(source, samples, 9, 512, c.extra, c.offset_bias));
    const std::string output = *dir_ + "/out_" + c.name;
    ASSERT_EQ(std::system(("cp '" + plain + "' '" + output + "'").c_str()), 0);
    testing_util::LogCapture log(google::GLOG_WARNING);
    util::StatusOr<int> copied = CopyCameraMotionTracks(source, output);
    ASSERT_TRUE(copied.ok());
    EXPECT_EQ(copied.value(), 0);
    EXPECT_THAT(log.lines(), testing::Contains(HasSubstr(c.warning)));
    EXPECT_EQ(RunAndCapture("cmp '" + plain + "' '" + output + "' && echo same"), "same\n");
  }

}

// Boxes the copy passes along unread but the movie-box rewrite reads: a
// track holding them would make that rewrite refuse the whole movie, and the
// conversion fail, so the track is left out instead. The source is written
// here byte by byte, since the rewrite cannot make it either.
TEST_F(CameraMotionTrackCopyTest, ATrackTheBoxReaderRefusesIsLeftOut) {
  using media::mp4::test::Box;
  using media::mp4::test::Bytes;
  const std::string plain =
      Make("plain_for_unreadable.mp4", "-map 0:v -c:v libx264 -pix_fmt yuv420p");
  Bytes deep;
  for (int i = 0; i < 70; ++i) deep = Box("edts", deep);
  struct Case {
    const char* name;
    Bytes extra;
    bool ffmpeg_reads;  // the source, as a camera could have written it
  } cases[] = {
      {"a handler box too short to read", Box("hdlr", {0, 0, 0, 0}), true},
      {"a projection whose bounds are cut off",
       Box("sv3d", Box("proj", media::mp4::test::FullBox("equi", 0, 0, {0, 0}))), true},
      {"edit boxes nested 70 deep", deep, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes ftyp =
        Box("ftyp", media::mp4::test::Writer().Type("isom").U32(0).Type("isom").bytes());
    const uint32_t media_at = static_cast<uint32_t>(ftyp.size() + 8);
    const Bytes source_bytes = media::mp4::test::Concat(
        {ftyp, Box("mdat", test::CammRotationSample(1, 2, 3)),
         Box("moov", media::mp4::test::Concat(
                         {media::mp4::test::Mvhd(0, 1000, 1000),
                          test::CameraMotionTrak(2, {16}, 512, media_at, c.extra)}))});
    const std::string source = *dir_ + "/unreadable_source.mp4";
    {
      std::ofstream out(source, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(source_bytes.data()), source_bytes.size());
    }
    const std::string read = DataStreams(source);
    EXPECT_EQ(read == "camm,1\n0.000000,16\n", c.ffmpeg_reads) << read;

    const std::string output = *dir_ + "/out_unreadable.mp4";
    ASSERT_EQ(std::system(("cp '" + plain + "' '" + output + "'").c_str()), 0);
    testing_util::LogCapture log(google::GLOG_WARNING);
    util::StatusOr<int> copied = CopyCameraMotionTracks(source, output);
    ASSERT_TRUE(copied.ok()) << copied.status();
    EXPECT_EQ(copied.value(), 0);
    EXPECT_THAT(log.lines(),
                testing::Contains(HasSubstr("the box reader cannot read its boxes back")));
    EXPECT_EQ(RunAndCapture("cmp '" + plain + "' '" + output + "' && echo same"), "same\n");
  }
}

}  // namespace
}  // namespace vr_pelton
