/*
 * Runs the metadata reader and its helpers on two kinds of movies: those ffmpeg encodes through
 * Make, and those put together box by box in memory and saved with Write. The encoded ones are
 * judged against what ffprobe reports or against the options they were made with, the assembled
 * ones against the values put into their boxes. Refusals are checked by the null or empty result
 * and, in many tests, by the log text that a LogCapture picks up, so the capture has to exist
 * before the call under test. Several loops save each case under the same name and parse it before
 * the next round replaces it.
 */
#include "vr/pelton/video/mp4/parse_pelton_video_metadata.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "media/formats/mp4/ffmpeg_test_util.h"
#include "media/formats/mp4/movie_test_util.h"
#include "vr/pelton/video/mp4/camera_motion_buffer.h"
#include "vr/pelton/video/mp4/moov_finder.h"
#include "vr/pelton/video/mp4/mp4_track.h"
#include "vr/pelton/video/mp4/mp4_track_demuxer.h"
#include "vr/pelton/video/mp4/spherical_inject.h"

namespace vr_pelton {
namespace {

using media::mp4::test::Box;
using media::mp4::test::Bytes;
using media::mp4::test::Concat;
using media::mp4::test::FullBox;
using media::mp4::test::Writer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

class ParsePeltonVideoMetadataTest : public media::mp4::test::FfmpegFilesFixture {
 protected:
  // Saves `bytes` as `name` in the fixture's directory and returns the full path. The stream is
  // closed when the function returns, so the data is on file before the caller parses it. An
  // existing file of that name is replaced, which lets a loop use one name for all its cases.
  static std::string Write(const std::string& name, const Bytes& bytes) {
    const std::string path = *dir_ + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }
};

// One video sample as both sides of the ffprobe comparison describe it: presentation time, byte
// position in the file and byte size. Equality covers all three fields, so whole vectors can be
// compared with a single EXPECT_EQ.
struct Packet {
  int64_t pts_us;
  uint64_t pos;
  uint64_t size;
  bool operator==(const Packet& o) const {
    return pts_us == o.pts_us && pos == o.pos && size == o.size;
  }
};

// Lets gtest print readable packets instead of raw bytes when a comparison of packet vectors
// fails.
std::ostream& operator<<(std::ostream& os, const Packet& p) {
  return os << "{pts " << p.pts_us << " pos " << p.pos << " size " << p.size << "}";
}

// ffprobe's packets of the first video stream in file order, pts in
// microseconds rounded half away from zero like the tables.
std::vector<Packet> ProbePackets(const std::string& path) {
  // The time base arrives as a fraction of a second, such as 1/12800, and is needed to turn the
  // packet times, which count in that unit, into microseconds.
  const std::string tb = media::mp4::test::RunAndCapture(
      "ffprobe -v error -select_streams v:0 -show_entries stream=time_base -of csv=p=0 '" + path +
      "'");
  int num = 0, den = 0;
  // An ASSERT cannot be used here, since it returns without a value and this function has to
  // return a vector.
  EXPECT_EQ(std::sscanf(tb.c_str(), "%d/%d", &num, &den), 2) << tb;
  std::istringstream lines(media::mp4::test::RunAndCapture(
      "ffprobe -v error -select_streams v:0 -show_entries packet=pts,pos,size -of csv=p=0 '" +
      path + "'"));
  std::vector<Packet> out;
  std::string line;
  while (std::getline(lines, line)) {
    long long pts, size, pos;
    // The order read is pts, size, pos although the command names pos before size: ffprobe prints
    // fields in its own fixed order, not in the order requested. Lines that do not hold three
    // numbers, such as one with N/A for a time, are passed over.
    if (std::sscanf(line.c_str(), "%lld,%lld,%lld", &pts, &size, &pos) != 3) continue;
    // Computed in floating point, so neither the product nor the division loses anything to
    // integer arithmetic: a pts of 512 at 1/12800 gives 40000, and a pts of 1 gives 78.125, stored
    // as 78.
    const double us = static_cast<double>(pts) * 1e6 * num / den;
    out.push_back({static_cast<int64_t>(std::round(us)), static_cast<uint64_t>(pos),
                   static_cast<uint64_t>(size)});
  }
  return out;
}

// The oracle is ffprobe: positions, sizes and presentation times of every
// video sample, with B-frames (composition offsets) and the edit list that
// the mp4 muxer writes for them.
TEST_F(ParsePeltonVideoMetadataTest, AgreesWithFfprobePackets) {
  struct Case {
    const char* name;
    const char* options;
    // The duration of a leading empty edit does not move the time line.
    int64_t empty_edit_us = 0;
  } cases[] = {
      {"bframes.mp4", "-map 0:v -c:v libx264 -bf 3 -g 5 -pix_fmt yuv420p"},
      {"no_bframes.mp4", "-map 0:v -c:v libx264 -bf 0 -pix_fmt yuv420p"},
      {"faststart_audio.mp4",
       "-map 0:v -map 1:a -c:v libx264 -bf 2 -c:a aac -pix_fmt yuv420p -movflags +faststart"},
      {"mpeg4.mov", "-map 0:v -c:v mpeg4 -bf 1"},
      {"late_start.mp4", "-map 0:v -c:v libx264 -bf 2 -pix_fmt yuv420p -output_ts_offset 0.5",
       500000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Make(c.name, c.options);
    std::vector<Packet> want = ProbePackets(path);
    // Without this check, an ffprobe run that printed nothing would leave an empty list to compare
    // with.
    ASSERT_EQ(want.size(), 10u);
    // ffprobe counts the empty edit into its times and the reader does not. In the late_start case
    // a packet that ffprobe puts at 540000 is therefore expected at 40000; in the other cases
    // nothing is subtracted.
    for (Packet& p : want) p.pts_us -= c.empty_edit_us;

    // The samples are first walked one by one with MP4Track, because positions and sizes do not
    // appear in PeltonVideoMetadata. The public function is then checked on the same file for what
    // it does report.
    auto movie = FindMoovBox(path, std::make_shared<media::MediaLog>());
    ASSERT_NE(movie, nullptr);
    std::vector<Packet> got;
    for (const media::mp4::Track& track : movie->tracks) {
      if (track.media.handler.type != media::mp4::kVideo) continue;
      MP4Track cursor(track);
      // AdvanceToNextSample returns whether the end has been reached, so its result drives the
      // loop. Asking end_of_stream first keeps a track without samples from being read. The
      // samples are collected in the cursor's order and compared unsorted, so the order has to
      // match ffprobe's packet order too.
      for (bool end = cursor.end_of_stream(); !end; end = cursor.AdvanceToNextSample()) {
        const MP4Track::SampleInfo& s = cursor.GetCurrentSample();
        got.push_back({s.presentation_timestamp.count(), s.position, s.size});
      }
    }
    EXPECT_EQ(got, want);

    auto metadata = ParsePeltonVideoMetadata(path);
    ASSERT_NE(metadata, nullptr);
    EXPECT_EQ(metadata->width, 160);
    EXPECT_EQ(metadata->height, 120);
    std::vector<int64_t> sorted;
    // With B-frames the packets are stored in decoding order, so their presentation times go up
    // and down. video_pts is ascending, hence the sort before the comparison.
    for (const Packet& p : want) sorted.push_back(p.pts_us);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(metadata->video_pts, sorted);
    EXPECT_EQ(metadata->spherical_layout, nullptr);
    EXPECT_TRUE(metadata->camera_motion.empty());
  }
}

// Injects the metadata in place, with the same path as input and output, and reads it back. The
// expected crops follow from the field of view: 180 of 360 degrees across leaves 90 on each side,
// 90 / 360 = 0.25, and 90 of 180 degrees down leaves 45 above and below, 45 / 180 = 0.25.
TEST_F(ParsePeltonVideoMetadataTest, ReadsTheInjectedLayout) {
  const std::string path = Make("spherical.mp4", "-map 0:v -c:v libx264 -pix_fmt yuv420p");
  InjectSphericalMetadataOptions options;
  options.input_path = options.output_path = path;
  options.stereo_mode = dioptra::kTopBottom;
  options.fov_x = 180;
  options.fov_y = 90;
  ASSERT_TRUE(InjectSphericalMetadata(options).ok());
  auto metadata = ParsePeltonVideoMetadata(path);
  ASSERT_NE(metadata, nullptr);
  ASSERT_NE(metadata->spherical_layout, nullptr);
  const tessaly::SphericalFrameLayout& layout = *metadata->spherical_layout;
  EXPECT_EQ(layout.projection(), tessaly::EQUIRECTANGULAR);
  EXPECT_EQ(layout.stereo_mode(), tessaly::TOP_BOTTOM);
  EXPECT_NEAR(layout.equirect_crop().left, 0.25, 1e-6);
  EXPECT_NEAR(layout.equirect_crop().right, 0.25, 1e-6);
  EXPECT_NEAR(layout.equirect_crop().top, 0.25, 1e-6);
  EXPECT_NEAR(layout.equirect_crop().bottom, 0.25, 1e-6);
}

// QuickTime version-2 sound descriptions as ffmpeg writes 96 kHz PCM carry
// format flags other than 4 (0x0C signed integer, 0x09 float): the video
// must read all the same.
TEST_F(ParsePeltonVideoMetadataTest, ReadsMoviesWithHighRatePcmAudio) {
  for (const char* codec : {"pcm_s24le", "pcm_f32le"}) {
    const std::string path =
        Make(std::string(codec) + ".mov",
             std::string("-c:v libx264 -pix_fmt yuv420p -af aresample=96000 -c:a ") + codec);
    auto metadata = ParsePeltonVideoMetadata(path);
    ASSERT_NE(metadata, nullptr) << codec;
    EXPECT_EQ(metadata->width, 160) << codec;
    EXPECT_EQ(metadata->height, 120) << codec;
  }
}

// Of two video tracks, the one players show: the first enabled in its track
// header (ffmpeg writes that flag from the default disposition).
TEST_F(ParsePeltonVideoMetadataTest, ReadsTheEnabledVideoTrack) {
  // Splits one picture into two video tracks and scales the second to 80x60, so the reported width
  // alone tells which track was read: 160 for the first, 80 for the second.
  const std::string tracks =
      "-filter_complex \"[0:v]split[a][b];[b]scale=80:60[s]\" -map \"[a]\" -map \"[s]\" -c:v libx264 "
      "-pix_fmt yuv420p ";
  struct Case {
    const char* name;
    const char* dispositions;
    int width;
  };
  // Clearing the first track's default disposition must move the choice to the second track. With
  // both enabled, the first one wins.
  const Case cases[] = {{"second_enabled.mp4", "-disposition:v:0 0 -disposition:v:1 default", 80},
                        {"both_enabled.mp4", "-disposition:v:0 default -disposition:v:1 default", 160}};
  for (const Case& c : cases) {
    auto metadata = ParsePeltonVideoMetadata(Make(c.name, tracks + c.dispositions));
    ASSERT_NE(metadata, nullptr) << c.name;
    EXPECT_EQ(metadata->width, c.width) << c.name;
    // Both sizes are 4:3: 160 gives 120 and 80 gives 60. Width and height must thus come from the
    // same track.
    EXPECT_EQ(metadata->height, c.width * 3 / 4) << c.name;
  }
}

// Flat footage is normal: at most one informational line, no errors.
TEST_F(ParsePeltonVideoMetadataTest, PlainVideoHasNoLayoutAndLogsNoError) {
  const std::string path = Make("plain.mp4", "-map 0:v -c:v libx264 -pix_fmt yuv420p");
  // Created after Make, so that only what the parser logs is captured, and from warnings upwards,
  // so that the permitted informational line does not count.
  testing_util::LogCapture log(google::GLOG_WARNING);
  auto metadata = ParsePeltonVideoMetadata(path);
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(metadata->spherical_layout, nullptr);
  EXPECT_THAT(log.lines(), IsEmpty());
}

// A minimal file type box of 20 bytes: an 8-byte header, the major brand, a minor version of 0 and
// one compatible brand.
Bytes Ftyp() { return Box("ftyp", Writer().Type("isom").U32(0).Type("isom").bytes()); }

// Builds one 16-byte camera-motion sample: the type in four bytes, lowest byte first, followed by
// three 32-bit floats. Callers also pass types that the reader must skip or refuse.
Bytes CammSampleBytes(uint32_t type, float a, float b, float c) {
  Bytes out(16);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(type >> (8 * i));
  const float v[3] = {a, b, c};
  std::memcpy(out.data() + 4, v, 12);  // little-endian host
  return out;
}

// A movie whose only track is a camera-motion track of `samples` (each
// `sample_size` bytes, one chunk at `chunk_offset`, or right after the mdat
// header when 0) `delta` units of 1/12800 s apart (40 ms by default), with
// the given composition offsets.
Bytes CammMovie(const std::vector<Bytes>& samples, uint32_t chunk_offset = 0,
                const std::vector<uint32_t>& ctts = {}, uint32_t delta = 512) {
  Bytes data;
  for (const Bytes& s : samples) data.insert(data.end(), s.begin(), s.end());
  const Bytes ftyp = Ftyp();
  // The file is laid out as ftyp, mdat, moov, so the sample data starts after the ftyp box and the
  // 8-byte mdat header: 20 + 8 = 28. Since moov comes last, its own size has no influence on this
  // offset. A caller's nonzero value replaces it, which can point the chunk outside the file.
  const uint32_t offset = chunk_offset ? chunk_offset : static_cast<uint32_t>(ftyp.size() + 8);
  const uint32_t n = static_cast<uint32_t>(samples.size());
  Writer sizes;
  // A common sample size of 0 means that a list follows with one size per sample, so samples of
  // differing or wrong length can be described truthfully.
  sizes.U32(0).U32(n);
  for (const Bytes& s : samples) sizes.U32(static_cast<uint32_t>(s.size()));
  Writer entry;
  // The start every sample entry has: six reserved bytes, then the data reference index 1.
  entry.Append(Bytes(6, 0)).U16(1);
  std::vector<Bytes> stbl_children = {
      FullBox("stsd", 0, 0, Concat({Writer().U32(1).bytes(), Box("camm", entry.bytes())})),
      media::mp4::test::Table("stts", 0, {1, n, delta}),
      media::mp4::test::Table("stsc", 0, {1, 1, n, 1}),
      media::mp4::test::Table("stco", 0, {1, offset}), FullBox("stsz", 0, 0, sizes.bytes())};
  // Left out when empty, in which case each sample is presented at its decoding time. The list
  // starts with the number of runs, then gives each run as a count and an offset: {3, 3, 0, 1,
  // 512, 1, 0} means three samples with offset 0, one with 512 and one with 0.
  if (!ctts.empty()) stbl_children.push_back(media::mp4::test::Table("ctts", 0, ctts));
  Bytes stbl_bytes;
  for (const Bytes& b : stbl_children) stbl_bytes.insert(stbl_bytes.end(), b.begin(), b.end());
  const Bytes moov = Box(
      "moov", Concat({media::mp4::test::Mvhd(0, 1000, 1000),
                      media::mp4::test::Trak(1, "meta", Box("stbl", stbl_bytes))}));
  return Concat({ftyp, Box("mdat", data), moov});
}

// The samples are written by the helper above; the reader must return the
// rotations they hold, by presentation time (12800 units per second).
TEST_F(ParsePeltonVideoMetadataTest, CameraMotionSamplesDecodeToTheirRotations) {
  const std::string path = Write(
      "camm.mp4", CammMovie({CammSampleBytes(0, 0.1f, 0.2f, 0.3f),
                             CammSampleBytes(2, 9, 9, 9),        // another type: skipped
                             CammSampleBytes(0x20000, 7, 7, 7),  // bytes 00 00 02 00: refused
                             CammSampleBytes(0, -1.5f, 0, 2.25f), CammSampleBytes(0, 4, 5, 6)},
                            0, {3, 3, 0, 1, 512, 1, 0}));
  testing_util::LogCapture log;
  auto metadata = ParsePeltonVideoMetadata(path);
  ASSERT_NE(metadata, nullptr);
  // Samples 3 and 4 share a presentation time (offset 512): the later wins.
  EXPECT_THAT(metadata->camera_motion,
              ElementsAre(Pair(0, ElementsAre(double{0.1f}, double{0.2f}, double{0.3f})),
                          Pair(160000, ElementsAre(4.0, 5.0, 6.0))));
  // Decoding times are 0, 512, 1024, 1536 and 2048 units. The offset moves the fourth to 2048 as
  // well, and 2048 / 12800 s is 160000 microseconds. All five times are listed, duplicates
  // included, even for the two samples whose rotations were left out of camera_motion.
  EXPECT_THAT(metadata->camm_pts, ElementsAre(0, 40000, 80000, 160000, 160000));
  EXPECT_TRUE(log.Contains("WARNING: unsupported camm type 2"));
  EXPECT_TRUE(log.Contains("ERROR: failed to parse camera motion angle."));
  EXPECT_TRUE(log.Contains("ERROR: duplicate camm pts: 160000"));
}

// Damage confined to the camera-motion samples must not cost the whole result: the movie box is
// still readable, so metadata comes back with an empty rotation map. One case points the chunk 1
// GiB into a tiny file, the other has samples 4 bytes short of the 16 that a rotation sample
// takes.
TEST_F(ParsePeltonVideoMetadataTest, BrokenCameraMotionTracksGiveEmptyMaps) {
  const Bytes sample = CammSampleBytes(0, 1, 2, 3);
  struct Case {
    const char* name;
    Bytes file;
  } cases[] = {
      {"chunk past the end of the file", CammMovie({sample, sample}, 1 << 30)},
      {"12-byte samples", CammMovie({Bytes(12, 0), Bytes(12, 0)})},
  };
  for (const Case& c : cases) {
    const std::string path = Write("broken.mp4", c.file);
    auto metadata = ParsePeltonVideoMetadata(path);
    ASSERT_NE(metadata, nullptr) << c.name;
    EXPECT_TRUE(metadata->camera_motion.empty()) << c.name;
  }
  // A file that does not open reads nothing.
  auto movie = std::make_unique<media::mp4::Track>();
  *movie = FindMoovBox(Write("ok.mp4", CammMovie({sample})), std::make_shared<media::MediaLog>())
               ->tracks[0];
  // Both calls use the track taken from ok.mp4. The track only says where samples lie, while their
  // bytes are read from the path given, so the missing file yields nothing and the real one yields
  // its single rotation.
  EXPECT_TRUE(ParseCameraMotionTrack(movie, *dir_ + "/missing.mp4").empty());
  EXPECT_EQ(ParseCameraMotionTrack(movie, *dir_ + "/ok.mp4").size(), 1u);
}

// 600 samples 10 ms apart reach from 0 to 5990 ms, longer than the demuxer reads ahead. Getting
// all of them back therefore shows that the queue is refilled while buffers are taken out.
TEST_F(ParsePeltonVideoMetadataTest, ReadsAheadAboutFiveSecondsOfSamples) {
  std::vector<Bytes> samples;
  for (int i = 0; i < 600; ++i) samples.push_back(CammSampleBytes(0, i, 0, 0));
  const std::string path = Write("long_camm.mp4", CammMovie(samples, 0, {}, 128));  // 10 ms
  auto movie = FindMoovBox(path, std::make_shared<media::MediaLog>());
  ASSERT_NE(movie, nullptr);
  MP4TrackDemuxer<CameraMotionBuffer> demuxer(std::make_unique<MP4Track>(movie->tracks[0]), path);
  // 0 ms to 5010 ms: reading stops once the queue spans more than 5 s.
  EXPECT_EQ(demuxer.queue_size(), 502u);
  // The buffered time is the last queued timestamp minus the first, 5010 ms - 0 ms; the duration
  // of the last sample is not added.
  EXPECT_EQ(demuxer.GetTimeBuffered(), Duration(5010000));
  int read = 0;
  while (!demuxer.end_of_stream()) {
    std::unique_ptr<CameraMotionBuffer> buffer = demuxer.GetNextBuffer();
    ASSERT_NE(buffer, nullptr);
    // The end can also show up as a buffer marked end of stream. It carries no sample and must not
    // be counted.
    if (buffer->end_of_stream()) break;
    // Each sample's first value is its index, so a lost, repeated or reordered sample fails here.
    EXPECT_EQ(buffer->sample().values[0], read);
    ++read;
  }
  EXPECT_EQ(read, 600);
  // Asking again after the end still returns a buffer marked end of stream, not null.
  EXPECT_TRUE(demuxer.GetNextBuffer()->end_of_stream());
}

TEST(CameraMotionBufferTest, DecodesOnlyValidSamples) {
  CammSample sample;
  ASSERT_TRUE(ParseSample(CammSampleBytes(0, 0.1f, 0.2f, 0.3f), &sample));
  EXPECT_EQ(sample.type, 0u);
  // The stored 32-bit float is widened to double, so the expected value has to be widened from
  // 0.2f as well; the double literal 0.2 is a different number.
  EXPECT_EQ(sample.values[1], double{0.2f});
  EXPECT_FALSE(ParseSample(CammSampleBytes(1, 0, 0, 0), &sample));
  EXPECT_FALSE(ParseSample(CammSampleBytes(5, 0, 0, 0), &sample));
  testing_util::LogCapture log(google::GLOG_WARNING);
  // Twelve bytes are too few for a sample. CreateBuffer answers with an end-of-stream buffer and a
  // warning instead of a null pointer, so a reader that gets it stops as it would at the end of
  // the track.
  EXPECT_TRUE(CameraMotionBuffer::CreateBuffer(Bytes(12, 0), Timestamp(), Timestamp())
                  ->end_of_stream());
  EXPECT_TRUE(log.Contains("found: 12, sending EOS"));
}

// A movie box with a single avc1 video track. The cases built on it only look for the box and read
// no samples, so the files around it need no matching media data.
Bytes SmallMoov() {
  return Box("moov", Concat({media::mp4::test::Mvhd(0, 1000, 1000),
                             media::mp4::test::Trak(1, "vide",
                                                    media::mp4::test::Stbl(
                                                        media::mp4::test::VisualEntry(
                                                            "avc1", media::mp4::test::Avcc()),
                                                        3))}));
}

TEST_F(ParsePeltonVideoMetadataTest, FindsTheMovieBoxAmongTopLevelBoxes) {
  const Bytes moov = SmallMoov();
  // A size field of 1 announces a 64-bit size after the type. The header is then 16 bytes long,
  // and the size counts header and content together: 16 + 100 = 116.
  Bytes big_mdat = Writer().U32(1).Type("mdat").U64(16 + 100).bytes();
  big_mdat.resize(16 + 100, 0);
  // The header still states the full length while the last 4 bytes are gone. This small shortfall
  // at the end of the file is accepted, unlike the claim of far_moov below.
  Bytes truncated_moov = moov;
  truncated_moov.resize(moov.size() - 4);
  // Claims 2^31 bytes, one more than a signed 32-bit integer holds. The claim also runs far past
  // the end of the file, but the message expected is the one about size.
  Bytes huge_moov = Writer().U32(1).Type("moov").U64(uint64_t{1} << 31).bytes();
  // Claims 0x01000000 bytes, 16 MiB, in a file of a few dozen bytes.
  Bytes far_moov = Writer().U32(0x01000000).Type("moov").bytes();
  // `want` tells whether the movie box must be found, and `error` is text the log must contain,
  // with null for no check of the log. A box of size 0 extends to the end of the file, so an mdat
  // of that kind hides a moov behind it but does no harm after one.
  struct Case {
    const char* name;
    Bytes file;
    bool want;
    const char* error;
  } cases[] = {
      {"64-bit mdat then moov", Concat({Ftyp(), big_mdat, moov}), true, nullptr},
      {"moov first, mdat of size 0 last", Concat({moov, Writer().U32(0).Type("mdat").bytes()}),
       true, nullptr},
      {"mdat of size 0 before moov", Concat({Ftyp(), Writer().U32(0).Type("mdat").bytes(), moov}),
       false, "ERROR: cannot find valid moov box, file ill formatted."},
      {"first box of size 0", Concat({Writer().U32(0).Type("ftyp").bytes(), moov}), false,
       "ERROR: cannot parse any top-level boxes"},
      {"ftyp only", Concat({Ftyp(), Bytes(4, 0)}), false,
       "ERROR: cannot find valid moov box, file ill formatted."},
      {"unknown top-level type", Concat({Ftyp(), Box("zzzz", Bytes(4, 0)), moov}), false,
       "ERROR: cannot find valid moov box, file ill formatted."},
      {"moov cut short by a few bytes", Concat({Ftyp(), truncated_moov}), true, nullptr},
      {"moov of 2^31 bytes", Concat({Ftyp(), huge_moov}), false, "too large"},
      {"moov far past the end", Concat({Ftyp(), far_moov}), false, "past the end of the file"},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so a message logged for one cannot satisfy the check of
    // another.
    testing_util::LogCapture log(google::GLOG_ERROR);
    auto movie = FindMoovBox(Write("top.mp4", c.file), std::make_shared<media::MediaLog>());
    EXPECT_EQ(movie != nullptr, c.want) << c.name;
    if (c.error != nullptr) {
      EXPECT_TRUE(log.Contains(c.error)) << c.name << "\n" << log.text();
    }
  }
  EXPECT_EQ(ParsePeltonVideoMetadata(*dir_ + "/missing.mp4"), nullptr);
}

// A 2 GiB sparse file whose movie box claims all of it: its bytes are a
// hole, zeros when read. The movie readers refuse it at its first child,
// naming the box, its claim and the file's size, within a fraction of a
// second and without the box's claimed size in memory (the process's peak
// resident size stays far below it).
TEST_F(ParsePeltonVideoMetadataTest, AMovieBoxOfBytesNeverWrittenIsRefusedBeforeItIsRead) {
  // Less the 20 bytes of ftyp, the movie box claims 2147483628 bytes. That fits the plain 32-bit
  // size field, ends exactly at the end of the file and stays below the 2^31 bytes that
  // FindsTheMovieBoxAmongTopLevelBoxes expects to be refused as too large. The refusal thus has to
  // come from what the box contains.
  const uint64_t kFile = uint64_t{1} << 31;
  const Bytes ftyp = Ftyp();
  struct Case {
    const char* name;
    Bytes head;  // the rest of the file is a hole
  } cases[] = {
      {"a movie box of zeros", Concat({ftyp, Writer().U32(static_cast<uint32_t>(kFile - ftyp.size()))
                                                .Type("moov").bytes()})},
      {"a movie box of zeros after its header", Concat({ftyp, Writer().U32(static_cast<uint32_t>(
                                                                               kFile - ftyp.size()))
                                                                  .Type("moov").bytes(),
                                                        FullBox("mvhd", 0, 0, Bytes(96, 1))})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("sparse.mp4", c.head);
    // Lengthens the file to 2 GiB without writing any data; the added part reads as zeros.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(kFile)), 0);
    struct rusage before;
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    testing_util::LogCapture log(google::GLOG_ERROR);
    EXPECT_EQ(FindMoovBox(path, std::make_shared<media::MediaLog>()), nullptr);
    // A second reader of the same file, which reports through its status rather than the log. The
    // time and memory limits below cover both calls together.
    const util::Status tables = CheckVideoTrackTables(path);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    struct rusage after;
    getrusage(RUSAGE_SELF, &after);
    // With the 20-byte ftyp this reads: The moov box at offset 20 claims 2147483628 bytes of the
    // file's 2147483648.
    const std::string claim = "The moov box at offset " + std::to_string(ftyp.size()) + " claims " +
                              std::to_string(kFile - ftyp.size()) + " bytes of the file's " +
                              std::to_string(kFile);
    EXPECT_TRUE(log.Contains(claim)) << log.text();
    EXPECT_FALSE(tables.ok());
    EXPECT_NE(std::string(tables.message()).find(claim), std::string::npos) << tables.message();
    // The zeros begin right after the moov header in the first case and after a complete mvhd box
    // in the second, so the check has to hold for later children as well.
    EXPECT_NE(std::string(tables.message()).find("is no box: 8 bytes of zeros"), std::string::npos)
        << tables.message();
    EXPECT_LT(seconds, 2.0);
    // ru_maxrss is in KiB: a read of the claim would add 2 GiB.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);
    unlink(path.c_str());
  }
}

TEST(ParsePeltonVideoMetadataHelpersTest, SampleRateAndPlottingCode) {
  // The intervals are 33333, 33334, 33333 and 200000. The last lies more than 10% from the median
  // and is dropped; the other three average 100000 / 3 microseconds, which is 30 per second.
  EXPECT_DOUBLE_EQ(GetSampleRateFromTimestamps({0, 33333, 66667, 100000, 300000}), 30.0);
  EXPECT_DOUBLE_EQ(GetSampleRateFromTimestamps({5}), 0.0);
  tessaly::Mesh mesh;
  mesh.set_geometry_type(tessaly::Mesh::TRIANGLE_STRIP);
  for (int i = 0; i < 4; ++i) {
    auto* v = mesh.add_vertices();
    v->mutable_position()->set_x(i);
    v->mutable_position()->set_y(0);
    v->mutable_position()->set_z(0);
    v->mutable_texture_coordinate()->set_u(0);
    v->mutable_texture_coordinate()->set_v(0);
  }
  // As a strip these indices form the triangles 0 1 2, 1 2 2 and 2 2 3. The last two repeat a
  // vertex and have no area, so only the first is expected in the output.
  for (int i : {0, 1, 2, 2, 3}) mesh.add_indices(i);
  const std::string code = MeshToMatlabCode(mesh);
  // Each vertex has its index as x, so the list shows that the vertices are written in order, with
  // six decimals and a comma after the last one too.
  EXPECT_NE(code.find("x = [0.000000, 1.000000, 2.000000, 3.000000, ];"), std::string::npos);
  EXPECT_NE(code.find("tri = [0, 1, 2; ];"), std::string::npos) << code;
}

}  // namespace
}  // namespace vr_pelton
