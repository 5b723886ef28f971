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

// Sources written here byte by byte, for what neither ffmpeg nor the
// movie-box rewrite would write: constant-size sample tables, and tracks
// holding boxes that the copy passes along unread but the rewrite reads (a
// track with those would make the rewrite refuse the whole movie, and the
// conversion fail, so the track is left out).
TEST_F(CameraMotionTrackCopyTest, HandWrittenTracksAreCopiedOrLeftOutWhole) {
  using media::mp4::test::Box;
  using media::mp4::test::Bytes;
  using media::mp4::test::Concat;
  using media::mp4::test::Table;
  const std::string plain =
      Make("plain_for_written.mp4", "-map 0:v -c:v libx264 -pix_fmt yuv420p");
  const Bytes ftyp =
      Box("ftyp", media::mp4::test::Writer().Type("isom").U32(0).Type("isom").bytes());
  const uint32_t at = static_cast<uint32_t>(ftyp.size() + 8);  // the first media byte
  // Six rotations with other bytes between the second and third and the
  // third and fourth.
  Bytes media;
  for (int i = 0; i < 6; ++i) {
    media = Concat({media, test::CammRotationSample(i, 2, 3)});
    if (i == 1) media = Concat({media, Bytes(8, 0xee)});
    if (i == 2) media = Concat({media, Bytes(4, 0xee)});
  }
  const Bytes one_sample = Concat({Table("stts", 0, {1, 1, 512}), Table("stsc", 0, {1, 1, 1, 1}),
                                   Table("stco", 0, {1, at}), Table("stsz", 0, {16, 1})});
  Bytes deep;
  for (int i = 0; i < 70; ++i) deep = Box("edts", deep);
  const char kUnreadable[] = "the box reader cannot read its boxes back";
  struct Case {
    const char* name;
    Bytes tables;
    Bytes extra;
    const char* warning;  // none: the track is copied
    bool ffmpeg_reads;    // the source, as a camera could have written it
  } cases[] = {
      {"constant-size samples in chunks of 2, 1 and 3",
       Concat({Table("stts", 0, {1, 6, 512}), Table("stsc", 0, {3, 1, 2, 1, 2, 1, 1, 3, 3, 1}),
               Table("stco", 0, {3, at, at + 40, at + 60}), Table("stsz", 0, {16, 6})}),
       {}, nullptr, true},
      {"one chunk of 4278190084 constant-size samples",
       Concat({Table("stts", 0, {1, 6, 512}), Table("stsc", 0, {1, 1, 0xff000004u, 1}),
               Table("stco", 0, {1, at}), Table("stsz", 0, {16, 0xff000004u})}),
       {}, "its samples lie outside the source file", true},
      {"a handler box too short to read", one_sample, Box("hdlr", {0, 0, 0, 0}), kUnreadable,
       true},
      {"a projection whose bounds are cut off", one_sample,
       Box("sv3d", Box("proj", media::mp4::test::FullBox("equi", 0, 0, {0, 0}))), kUnreadable,
       true},
      {"edit boxes nested 70 deep", one_sample, deep, kUnreadable, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes source_bytes = Concat(
        {ftyp, Box("mdat", media),
         Box("moov", Concat({media::mp4::test::Mvhd(0, 1000, 1000),
                             test::CameraMotionTrak(2, c.tables, c.extra)}))});
    const std::string source = *dir_ + "/written_source.mp4";
    {
      std::ofstream out(source, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(source_bytes.data()), source_bytes.size());
    }
    const std::string read = DataStreams(source);
    EXPECT_EQ(read.rfind("camm,", 0) == 0, c.ffmpeg_reads) << read;

    const std::string output = *dir_ + "/out_written.mp4";
    ASSERT_EQ(std::system(("cp '" + plain + "' '" + output + "'").c_str()), 0);
    testing_util::LogCapture log(google::GLOG_WARNING);
    util::StatusOr<int> copied = CopyCameraMotionTracks(source, output);
    ASSERT_TRUE(copied.ok()) << copied.status();
    if (c.warning == nullptr) {
      EXPECT_EQ(copied.value(), 1);
      EXPECT_EQ(DataStreams(output), read);
      continue;
    }
    EXPECT_EQ(copied.value(), 0);
    EXPECT_THAT(log.lines(), testing::Contains(HasSubstr(c.warning)));
    EXPECT_EQ(RunAndCapture("cmp '" + plain + "' '" + output + "' && echo same"), "same\n");
  }
}

}  // namespace
}  // namespace vr_pelton
