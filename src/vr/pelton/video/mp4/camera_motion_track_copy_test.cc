#include "vr/pelton/video/mp4/camera_motion_track_copy.h"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "atoms/atom_reader.h"
#include "atoms/atom_test_util.h"
#include "atoms/modify_moov.h"
#include "media/formats/mp4/ffmpeg_test_util.h"
#include "vr/pelton/video/mp4/box_bytes.h"
#include "vr/pelton/video/mp4/camm_test_util.h"
#include "vr/pelton/video/mp4/parse_pelton_video_metadata.h"

namespace vr_pelton {
namespace {

using dioptra::testing::FileSizeLimit;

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

  // `compact`: the rewrite of the engine's own unfinished output, which
  // leaves no free box beyond ffmpeg's own 8 bytes.
  struct Case {
    const char* name;
    const char* options;
    dioptra::InPlaceRewrite how = dioptra::InPlaceRewrite::kCrashSafe;
  } cases[] = {
      {"moov_last.mp4", "-c:v libx264 -pix_fmt yuv420p -c:a copy"},
      {"moov_first.mp4", "-c:v libx264 -pix_fmt yuv420p -c:a copy -movflags +faststart"},
      {"moov_last.mov", "-c:v libx264 -pix_fmt yuv420p -c:a copy"},
      {"compact.mp4", "-c:v libx264 -pix_fmt yuv420p -c:a copy", dioptra::InPlaceRewrite::kCompact},
      {"compact.mov", "-c:v libx264 -pix_fmt yuv420p -c:a copy", dioptra::InPlaceRewrite::kCompact},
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
    util::StatusOr<CarriedOver> copied = CarryOverFromSource(source, output, true, c.how);
    ASSERT_TRUE(copied.ok()) << copied.status();
    EXPECT_EQ(copied.value().camera_motion_tracks, 1);
    if (c.how == dioptra::InPlaceRewrite::kCompact) {
      std::ifstream in(output, std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      dioptra::MemoryBinaryReader reader(bytes);
      dioptra::TopLevelAtoms top;
      dioptra::ReadTopLevelAtoms(&reader, &top);
      EXPECT_TRUE(top.whole());
      for (size_t i = 0; i < top.atoms.size(); ++i) {
        if (top.atoms[i]->atom_type() == "free") EXPECT_LE(top.stored_sizes[i], 8u);
      }
    }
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

// A camera file copied short by a few bytes loses only the tags at the end
// of its movie box (the conversion reads its tracks whole and warns): its
// camera-motion track is carried over all the same, at every such cut. A
// cut that reaches a track, or leaves unknown what followed, carries none.
TEST_F(CameraMotionTrackCopyTest, AMovieBoxCutOnlyInItsTagsIsCarriedOver) {
  const std::string made = Make("tags_made.mp4", "-map 0:v -map 1:a -c:v libx264 -pix_fmt yuv420p -c:a aac");
  std::vector<std::vector<uint8_t>> samples;
  for (int i = 0; i < 25; ++i) samples.push_back(test::CammRotationSample(0.01f * i, -0.5f, i));
  ASSERT_TRUE(test::AddCameraMotionTrack(made, samples));
  std::string bytes;
  {
    std::ifstream in(made, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<box_bytes::Box> top, in_moov;
  ASSERT_TRUE(box_bytes::Children(bytes, 0, bytes.size(), &top));
  ASSERT_EQ(top.back().type, "moov");
  const box_bytes::Box moov = top.back();
  ASSERT_TRUE(box_bytes::Children(bytes, moov.payload, moov.end, &in_moov));
  // The tags last, as cameras and ffmpeg write them (the movie box comes
  // last, so no offset moves).
  std::string tags, tracks;
  for (const box_bytes::Box& b : in_moov) {
    (b.type == "udta" ? tags : tracks) += bytes.substr(b.start, b.end - b.start);
  }
  ASSERT_FALSE(tags.empty());
  bytes = bytes.substr(0, moov.payload) + tracks + tags;
  const size_t tags_at = moov.payload + tracks.size();
  const std::string whole = *dir_ + "/tags_whole.mp4";
  std::ofstream(whole, std::ios::binary) << bytes;
  const std::string source_data = DataStreams(whole);
  ASSERT_THAT(source_data, HasSubstr("camm,25"));
  const std::string plain = Make("tags_plain.mp4", "-map 0:v -c:v libx264 -pix_fmt yuv420p");
  const std::string source = *dir_ + "/tags_cut.mp4";
  const std::string output = *dir_ + "/tags_out.mp4";
  for (size_t cut = tags_at - 16; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::ofstream(source, std::ios::binary | std::ios::trunc) << bytes.substr(0, cut);
    ASSERT_EQ(std::system(("cp '" + plain + "' '" + output + "'").c_str()), 0);
    util::StatusOr<int> copied = CopyCameraMotionTracks(source, output);
    ASSERT_TRUE(copied.ok()) << copied.status();
    // At least the tags' header is there to say that the tags reach the end.
    EXPECT_EQ(copied.value(), cut >= tags_at + 8 ? 1 : 0);
    if (cut == tags_at + 8 || cut == bytes.size() - 1) EXPECT_EQ(DataStreams(output), source_data);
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

// What a conversion's muxer leaves out of copied tracks' sample entries, put
// back from the source: boxes of audio entries (SA3D above all) and the
// flags of timecode entries. Movies written here byte by byte, with the
// movie box last so that only it changes; the box walker reads the result.
TEST_F(CameraMotionTrackCopyTest, SampleEntriesGetBackWhatTheMuxerLeftOut) {
  using media::mp4::test::AudioEntry;
  using media::mp4::test::Box;
  using media::mp4::test::Bytes;
  using media::mp4::test::Concat;
  using media::mp4::test::Esds;
  using media::mp4::test::FullBox;
  using media::mp4::test::Stbl;
  using media::mp4::test::Trak;
  using media::mp4::test::VisualEntry;
  using media::mp4::test::Writer;
  const Bytes sa3d = Box("SA3D", Writer().U8(0).U8(0).U32(1).U8(0).U8(0).U32(4).U32(0).U32(1)
                                     .U32(2).U32(3).bytes());
  const Bytes other_sa3d = Box("SA3D", Bytes(28, 9));
  const Bytes vendor = Box("xtra", {'c', 'a', 'm'});
  const Bytes wave = Box("wave", Concat({Box("frma", {'m', 'p', '4', 'a'}), Esds(0x40)}));
  const Bytes chan = FullBox("chan", 0, 0, Bytes(12, 0));
  // QuickTime's version-1 sound description: 16 more bytes before the boxes.
  const auto quicktime_v1 = [](const char* format, const Bytes& children) {
    Writer w;
    w.Append(Bytes(6, 0)).U16(1).U16(1).Append(Bytes(6, 0)).U16(4).U16(16).U16(0xfffe).U16(0)
        .U32(44100u << 16).U32(1024).U32(0).U32(0).U32(2);
    return Box(format, w.Append(children).bytes());
  };
  const auto iso = [](const char* format, const Bytes& children) {
    return AudioEntry(format, 2, 16, 44100, children);
  };
  // Reserved, data reference, reserved, flags, timescale, frame duration,
  // frames per second, reserved.
  const auto tmcd = [](uint32_t flags, uint8_t frames) {
    return Box("tmcd", Writer().Append(Bytes(6, 0)).U16(1).U32(0).U32(flags).U32(30000)
                           .U32(1001).U8(frames).U8(0).bytes());
  };
  const auto movie = [](const std::vector<Bytes>& sound, const Bytes& timecode) {
    std::vector<Bytes> parts = {media::mp4::test::Mvhd(0, 1000, 1000),
                                Trak(1, "vide", Stbl(VisualEntry("avc1", {}), 1))};
    for (size_t i = 0; i < sound.size(); ++i) {
      parts.push_back(Trak(static_cast<uint32_t>(2 + i), "soun", Stbl(sound[i], 1)));
    }
    if (!timecode.empty()) parts.push_back(Trak(9, "tmcd", Stbl(timecode, 1)));
    const Bytes ftyp =
        Box("ftyp", media::mp4::test::Writer().Type("isom").U32(0).Type("isom").bytes());
    Bytes moov;
    for (const Bytes& part : parts) moov.insert(moov.end(), part.begin(), part.end());
    return Concat({ftyp, Box("mdat", Bytes(100, 1)), Box("moov", moov)});
  };
  struct Case {
    const char* name;
    std::vector<Bytes> source_sound;
    Bytes source_timecode;
    std::vector<Bytes> output_sound;
    Bytes output_timecode;
    int carried;
    std::vector<Bytes> want_sound;  // empty: the output is left as it was
    Bytes want_timecode;
    const char* warning;
  } cases[] = {
      {"ISO source into a QuickTime output", {iso("mp4a", Concat({Esds(0x40), sa3d, vendor}))}, {},
       {quicktime_v1("mp4a", Concat({wave, chan}))}, {}, 1,
       {quicktime_v1("mp4a", Concat({wave, chan, sa3d, vendor}))}, {}, nullptr},
      {"QuickTime source ending in a zero word into an ISO output",
       {quicktime_v1("mp4a", Concat({wave, sa3d, Bytes(4, 0)}))}, {},
       {iso("mp4a", Esds(0x40))}, {}, 1, {iso("mp4a", Concat({Esds(0x40), sa3d}))}, {}, nullptr},
      {"Opus", {iso("Opus", Concat({Box("dOps", Bytes(11, 1)), sa3d}))}, {},
       {iso("Opus", Box("dOps", Bytes(11, 2)))}, {}, 1,
       {iso("Opus", Concat({Box("dOps", Bytes(11, 2)), sa3d}))}, {}, nullptr},
      {"the output holds its own", {iso("mp4a", Concat({Esds(0x40), sa3d}))}, {},
       {iso("mp4a", Concat({Esds(0x40), other_sa3d}))}, {}, 0, {}, {}, nullptr},
      {"another codec in the output", {iso("mp4a", Concat({Esds(0x40), sa3d}))}, {},
       {iso("Opus", Box("dOps", Bytes(11, 2)))}, {}, 0, {}, {},
       "the output's entry is not the source's"},
      {"another number of audio tracks",
       {iso("mp4a", Concat({Esds(0x40), sa3d})), iso("mp4a", Esds(0x40))}, {},
       {iso("mp4a", Esds(0x40))}, {}, 0, {}, {}, "the source has 2 audio tracks, the output 1"},
      {"boxes that do not parse", {iso("mp4a", Concat({Esds(0x40), Bytes(5, 7)}))}, {},
       {iso("mp4a", Esds(0x40))}, {}, 0, {}, {}, nullptr},
      {"drop-frame timecode", {iso("mp4a", Esds(0x40))}, tmcd(1, 30), {iso("mp4a", Esds(0x40))},
       tmcd(0, 30), 1, {iso("mp4a", Esds(0x40))}, tmcd(1, 30), nullptr},
      {"timecode of another rate", {}, tmcd(3, 30), {}, tmcd(0, 25), 0, {}, {},
       "the output counts another number of frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = *dir_ + "/entries_source.mov";
    const std::string output = *dir_ + "/entries_output.mov";
    const auto write = [](const std::string& path, const Bytes& bytes) {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    };
    const Bytes before = movie(c.output_sound, c.output_timecode);
    write(source, movie(c.source_sound, c.source_timecode));
    write(output, before);
    testing_util::LogCapture log(google::GLOG_WARNING);
    util::StatusOr<CarriedOver> carried = CarryOverFromSource(source, output, true);
    ASSERT_TRUE(carried.ok()) << carried.status();
    EXPECT_EQ(carried.value().sample_entries, c.carried);
    EXPECT_EQ(carried.value().camera_motion_tracks, 0);
    // The rewritten movie box is appended and the old one freed; a rewrite
    // in place ends the box with padding of its own, a free box.
    Bytes want = before;
    if (c.carried > 0) {
      const Bytes rewritten = movie(c.want_sound, c.want_timecode);
      const std::string type = "moov";
      const size_t moov = std::search(before.begin(), before.end(), type.begin(), type.end()) -
                          before.begin() - 4;
      std::copy_n("free", 4, want.begin() + moov + 4);
      Bytes box(rewritten.begin() + moov, rewritten.end());
      const uint32_t size = (uint32_t{box[0]} << 24 | uint32_t{box[1]} << 16 |
                             uint32_t{box[2]} << 8 | uint32_t{box[3]}) +
                            static_cast<uint32_t>(dioptra::kMovieBoxReserve);
      for (int i = 0; i < 4; ++i) box[i] = static_cast<uint8_t>(size >> (24 - 8 * i));
      Bytes padding(dioptra::kMovieBoxReserve, 0);
      padding[2] = static_cast<uint8_t>(dioptra::kMovieBoxReserve >> 8);
      padding[3] = static_cast<uint8_t>(dioptra::kMovieBoxReserve & 0xff);
      std::copy_n("free", 4, padding.begin() + 4);
      box.insert(box.end(), padding.begin(), padding.end());
      want.insert(want.end(), box.begin(), box.end());
    }
    std::ifstream in(output, std::ios::binary);
    const Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, want);
    if (c.warning != nullptr) EXPECT_THAT(log.lines(), testing::Contains(HasSubstr(c.warning)));
  }
}

// A conversion that leaves the camera-motion track out still gives the audio
// entry its boxes back.
TEST_F(CameraMotionTrackCopyTest, SampleEntriesAreCarriedWithoutTheMotionTrack) {
  const std::string source = Source("motion_and_ambisonics.mp4");
  const std::string output = Make("no_motion_out.mp4", "-map 0:v -map 1:a -c:v libx264 "
                                                        "-pix_fmt yuv420p -c:a aac");
  // The source's audio entry gets a vendor box the muxer never writes.
  std::string bytes;
  {
    std::ifstream in(source, std::ios::binary);
    bytes.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The last one: adding the motion track moved the movie box to the end.
  const size_t esds = bytes.rfind("esds");
  ASSERT_NE(esds, std::string::npos);
  // Renamed in place: the box keeps its size, the file its layout.
  bytes.replace(esds, 4, "xtra");
  {
    std::ofstream out(source, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  util::StatusOr<CarriedOver> carried = CarryOverFromSource(source, output, false);
  ASSERT_TRUE(carried.ok()) << carried.status();
  EXPECT_EQ(carried.value().camera_motion_tracks, 0);
  EXPECT_EQ(carried.value().sample_entries, 1);
  EXPECT_EQ(RunAndCapture("ffprobe -v error -show_entries stream=codec_tag_string -of csv=p=0 '" +
                          output + "'"),
            "avc1\nmp4a\n");
  std::ifstream in(output, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(got.find("xtra"), std::string::npos);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}


// Whatever step of the rewrite the disk fills at (the samples' box header,
// the samples, the copy of a last movie box, the movie box's rewrite), the
// output is left byte for byte as it was, and the error names it and the
// cause.
TEST_F(CameraMotionTrackCopyTest, AFailedRewriteLeavesTheOutputAsItWas) {
  const std::string source = Source("fault_source.mp4");
  const char* const layouts[][2] = {
      {"fault_moov_last.mp4", ""},
      {"fault_moov_first.mp4", "-movflags +faststart"},
      {"fault_moov_last.mov", ""},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout[0]);
    const std::string output = *dir_ + "/" + layout[0];
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -i '" + source +
                           "' -map 0:v -map 0:a -c copy " + layout[1] + " '" + output + "'")
                              .c_str()),
              0);
    const std::string before = ReadAll(output);
    // The size the finished rewrite gives: the limits below fall short of it.
    ASSERT_TRUE(CopyCameraMotionTracks(source, output).ok());
    const uint64_t grows = ReadAll(output).size() - before.size();
    ASSERT_GT(grows, 400u);
    for (uint64_t allowed : {uint64_t{0}, uint64_t{9}, grows / 2, grows - 1}) {
      SCOPED_TRACE(allowed);
      std::ofstream(output, std::ios::binary | std::ios::trunc) << before;
      util::StatusOr<int> copied = [&] {
        FileSizeLimit limit(before.size() + allowed);
        return CopyCameraMotionTracks(source, output);
      }();
      ASSERT_FALSE(copied.ok());
      EXPECT_THAT(copied.status().message(), HasSubstr(output));
      EXPECT_THAT(copied.status().message(), HasSubstr(std::strerror(EFBIG)));
      EXPECT_TRUE(ReadAll(output) == before);
    }
  }
}

}  // namespace
}  // namespace vr_pelton
