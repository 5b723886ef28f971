/*
 * Checks the metadata provider against real media files that the tests encode with ffmpeg on the
 * spot. The fixture copies small clips under new names, so a test can rewrite, retag or replace
 * its file without touching the encoded base. One group of tests compares the returned records
 * with ffprobe's answers and with metadata injected beforehand. Another watches the cache through
 * IsCached and through the identity of the shared records: eviction order, files changed or
 * replaced on disk, failures, and requests from several threads. The last test expects the process
 * to die on a cache size of zero.
 */
#include "vr/pelton/editor/video_metadata_provider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "gtest/gtest.h"
extern "C" {
#include <libavutil/pixdesc.h>
}
#include "vr/pelton/editor/ffmpeg/test_clips.h"
#include "vr/pelton/proto/pelton_error_space.h"
#include "vr/pelton/video/mp4/camm_test_util.h"
#include "vr/pelton/video/mp4/spherical_inject.h"

namespace vr_pelton {
namespace lathe {
namespace {

using test::Probe;

class VideoMetadataProviderTest : public test::ClipsFixture {
 protected:
  // A fresh copy of a small clip of that size, encoded once per size.
  static std::string Clip(const std::string& name, const std::string& size = "64x32") {
    // The size is part of the base name, so a 64x32 base and a 128x64 base live side by side and
    // the slow encode is skipped once the file exists.
    const std::string base = Path("base_" + size + ".mp4");
    if (access(base.c_str(), F_OK) != 0) {
      Ffmpeg("base_" + size + ".mp4", "-f lavfi -i testsrc=duration=0.5:size=" + size +
                                         ":rate=10 -c:v libx264 -pix_fmt yuv420p -movflags +faststart");
    }
    const std::string path = Path(name);
    // The copy is a file of its own. Tests that change timestamps or inject metadata therefore
    // leave the base as it was for the next call.
    EXPECT_EQ(std::system(("cp '" + base + "' '" + path + "'").c_str()), 0);
    return path;
  }
  // A failed request is recorded as a non-fatal failure and comes back as null, so a caller that
  // goes on to dereference the record should stop on null first with ASSERT_NE.
  static std::shared_ptr<const VideoMetadata> Get(VideoMetadataProvider* provider,
                                                  const std::string& path) {
    util::StatusOr<std::shared_ptr<const VideoMetadata>> m = provider->Request(path);
    EXPECT_TRUE(m.ok()) << path << ": " << m.status();
    return m.ok() ? *m : nullptr;
  }
};

TEST_F(VideoMetadataProviderTest, StreamFactsEqualFfprobe) {
  // The clips vary codec, container, pixel format and frame rate, with sizes all different, so a
  // value carried over from another clip would show up as a mismatch.
  const std::string clips[] = {
      Ffmpeg("h264.mp4", "-f lavfi -i testsrc=duration=1:size=96x48:rate=30000/1001 "
                         "-c:v libx264 -pix_fmt yuv420p"),
      Ffmpeg("full.mp4", "-f lavfi -i testsrc=duration=0.5:size=64x64:rate=25 -c:v libx264 "
                         "-pix_fmt yuvj420p"),
      Ffmpeg("prores.mov", "-f lavfi -i testsrc=duration=0.4:size=80x40:rate=10 -c:v prores_ks "
                           "-pix_fmt yuv422p10le"),
      Ffmpeg("hevc.mp4", "-f lavfi -i testsrc=duration=0.4:size=128x64:rate=12 -c:v libx265 "
                         "-x265-params log-level=none -pix_fmt yuv420p"),
  };
  VideoMetadataProvider provider({});
  for (const std::string& path : clips) {
    std::shared_ptr<const VideoMetadata> m = Get(&provider, path);
    ASSERT_NE(m, nullptr);
    const auto probe = Probe(path, "-select_streams v:0",
                             "stream=width,height,pix_fmt,color_range,codec_name,r_frame_rate,duration");
    const VideoInfo& info = m->video_info;
    EXPECT_EQ(std::to_string(info.width), probe.at("width")) << path;
    EXPECT_EQ(std::to_string(info.height), probe.at("height")) << path;
    EXPECT_EQ(avcodec_get_name(info.codec_id), probe.at("codec_name")) << path;
    // The rate is compared as text, so numerator and denominator must both match: 30000/1001 must
    // not arrive as a rounded 29.97 or as an unreduced multiple.
    EXPECT_EQ(std::to_string(info.frame_rate.num) + "/" + std::to_string(info.frame_rate.den),
              probe.at("r_frame_rate"))
        << path;
    double seconds = 0;
    ASSERT_TRUE(absl::SimpleAtod(probe.at("duration"), &seconds)) << path;
    // ffprobe prints seconds and the record holds milliseconds. For the ProRes clip, 4 frames at
    // 10 per second are 0.4 s, so about 400 is expected; the 1 ms tolerance absorbs rounding.
    EXPECT_NEAR(info.duration_ms, seconds * 1000, 1.0) << path;
    // A full-range clip is reported as a plain format with an explicit
    // range.
    const std::string pix_fmt = probe.at("pix_fmt") == "yuvj420p" ? "yuv420p" : probe.at("pix_fmt");
    EXPECT_EQ(av_get_pix_fmt_name(info.pix_fmt), pix_fmt) << path;
    // "pc" is ffprobe's name for full range, which FFmpeg's enum calls JPEG. Comparing two
    // booleans lets limited and unspecified ranges both count as not full.
    EXPECT_EQ(info.color_range == AVCOL_RANGE_JPEG, probe.at("color_range") == "pc") << path;
    // All four names contain .mp4 or .mov, so the container-level record is expected for each clip
    // in this list, including the QuickTime one.
    EXPECT_EQ(m->video_metadata != nullptr, path.find(".mp4") != std::string::npos ||
                                                path.find(".mov") != std::string::npos);
  }
}

TEST_F(VideoMetadataProviderTest, SphericalMetadataAndCameraMotion) {
  // A fov_x of 0 doubles as the switch for "inject nothing", and v1 selects whether the older form
  // of the metadata is written as well. The last case combines v1 metadata with a camera motion
  // track.
  struct Case {
    const char* name;
    bool v1;
    double fov_x, fov_y;
    bool camm;
  } cases[] = {
      {"plain.mp4", false, 0, 0, false},
      {"v2.mp4", false, 180, 180, false},
      {"v1_crop.mp4", true, 180, 180, false},
      {"v1_full.mp4", true, 360, 180, true},
  };
  VideoMetadataProvider provider({});
  for (const Case& c : cases) {
    std::string path = Clip(c.name, "128x64");
    // The motion track goes in before the spherical metadata, so the v1_full case also shows that
    // the track is still found after the injection has rewritten the file.
    if (c.camm) {
      ASSERT_TRUE(test::AddCameraMotionTrack(
          path, {test::CammRotationSample(0, 0.1f, 0), test::CammRotationSample(0, 0.2f, 0)}));
    }
    if (c.fov_x > 0) {
      InjectSphericalMetadataOptions options;
      // Input and output are the same path, so the clip is changed in place. That has to happen
      // before the provider's first request for it.
      options.input_path = options.output_path = path;
      options.stereo_mode = dioptra::kLeftRight;
      options.fov_x = c.fov_x;
      options.fov_y = c.fov_y;
      options.inject_v1 = c.v1;
      options.width = 128;
      options.height = 64;
      ASSERT_TRUE(InjectSphericalMetadata(options).ok()) << c.name;
    }
    std::shared_ptr<const VideoMetadata> m = Get(&provider, path);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->video_metadata, nullptr) << c.name;
    // The layout is expected for v2.mp4 as well as for the two v1 clips, while the
    // has_spherical_v1 flag below tells the two kinds apart.
    EXPECT_EQ(m->video_metadata->spherical_layout != nullptr, c.fov_x > 0) << c.name;
    EXPECT_EQ(!m->video_metadata->camera_motion.empty(), c.camm) << c.name;
    EXPECT_EQ(m->has_spherical_v1, c.v1) << c.name;
    // Without v1 metadata the v1 fields stay 0, even for v2.mp4, whose injected field of view is
    // 180 by 180 degrees.
    EXPECT_EQ(m->spherical_v1_fov_x, c.v1 ? c.fov_x : 0) << c.name;
    EXPECT_EQ(m->spherical_v1_fov_y, c.v1 ? c.fov_y : 0) << c.name;
    if (c.v1) EXPECT_EQ(m->spherical_v1_stereo_mode, dioptra::kLeftRight) << c.name;
  }
}

TEST_F(VideoMetadataProviderTest, KeepsTheMostRecentlyRequested) {
  // With room for two records, the requests a, b, a leave b as the older one. If a hit did not
  // renew a's place, the request for c would push out a and the checks at the end would fail.
  VideoMetadataProvider provider({/*cache_size=*/2});
  const std::string a = Clip("a.mp4"), b = Clip("b.mp4"), c = Clip("c.mp4");
  std::shared_ptr<const VideoMetadata> first = Get(&provider, a);
  Get(&provider, b);
  EXPECT_EQ(Get(&provider, a), first) << "a hit answers the same shared record";
  Get(&provider, c);  // evicts b, the least recently used
  EXPECT_TRUE(provider.IsCached(a));
  EXPECT_FALSE(provider.IsCached(b));
  EXPECT_TRUE(provider.IsCached(c));
}

TEST_F(VideoMetadataProviderTest, AFileChangedOnDiskIsProbedAgain) {
  VideoMetadataProvider provider({});
  const std::string path = Clip("changing.mp4");
  std::shared_ptr<const VideoMetadata> before = Get(&provider, path);
  ASSERT_TRUE(provider.IsCached(path));

  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The same second, another nanosecond: a rewrite within one second.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  // The modulo keeps the nanoseconds in the range utimensat accepts: 999999999 becomes 0 without a
  // carry into the seconds. The new time differs from the old one in either case.
  times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_FALSE(provider.IsCached(path));

  // Rewritten with another size and the modification time put back.
  Ffmpeg("changing.mp4", "-f lavfi -i testsrc=duration=0.5:size=160x80:rate=10 -c:v libx264 "
                         "-pix_fmt yuv420p");
  // Putting the first modification time back means that time alone can no longer reveal the
  // rewrite; the provider has to notice another difference in the file.
  times[1] = st.st_mtim;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  std::shared_ptr<const VideoMetadata> after = Get(&provider, path);
  ASSERT_NE(after, nullptr);
  // The test still holds `before`, so its record cannot have been freed and its address reused.
  // Different pointers therefore prove a new record.
  EXPECT_NE(after, before);
  EXPECT_EQ(after->video_info.width, 160);
  EXPECT_EQ(before->video_info.width, 64) << "handed-out records never change";
}

TEST_F(VideoMetadataProviderTest, AnotherFileRenamedOverThePathIsProbedAgain) {
  VideoMetadataProvider provider({});
  const std::string path = Clip("replaced.mp4");
  std::shared_ptr<const VideoMetadata> before = Get(&provider, path);
  ASSERT_TRUE(provider.IsCached(path));
  // A copy of the same bytes with the same modification time, renamed over
  // the path: only the file itself (its inode) differs.
  const std::string copy = Clip("replacement.mp4");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  // The time is copied before the rename, while both files exist under their own names; `st` keeps
  // the original's values for the comparison afterwards.
  ASSERT_EQ(utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
  ASSERT_EQ(rename(copy.c_str(), path.c_str()), 0);
  struct stat now;
  ASSERT_EQ(stat(path.c_str(), &now), 0);
  // These two assertions check the set-up rather than the provider: same length, different inode.
  // Without them the test could pass for the wrong reason.
  ASSERT_EQ(now.st_size, st.st_size);
  ASSERT_NE(now.st_ino, st.st_ino);
  EXPECT_FALSE(provider.IsCached(path));
  std::shared_ptr<const VideoMetadata> after = Get(&provider, path);
  EXPECT_NE(after, before);
  EXPECT_TRUE(provider.IsCached(path));
}

TEST_F(VideoMetadataProviderTest, FailuresAreReportedAndNotCached) {
  VideoMetadataProvider provider({});
  util::StatusOr<std::shared_ptr<const VideoMetadata>> missing = provider.Request(Path("none.mp4"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().error_space(), PeltonErrorSpace::Get());
  EXPECT_EQ(missing.status().code(), PeltonError::FILE_READ_ERROR);
  EXPECT_FALSE(provider.IsCached(Path("none.mp4")));

  // This file exists and is readable but holds only an AAC track, so it reaches a later failure
  // than the missing file does.
  const std::string audio = Ffmpeg("audio.m4a", "-f lavfi -i sine=duration=0.3 -c:a aac");
  util::StatusOr<std::shared_ptr<const VideoMetadata>> no_video = provider.Request(audio);
  ASSERT_FALSE(no_video.ok());
  EXPECT_EQ(no_video.status().message(), "Unable to extract video information from file: " + audio);
  EXPECT_FALSE(provider.IsCached(audio));
}

TEST_F(VideoMetadataProviderTest, ConcurrentRequestsShareOneProvider) {
  const std::string paths[] = {Clip("t0.mp4"), Clip("t1.mp4"), Clip("t2.mp4")};
  VideoMetadataProvider* provider = VideoMetadataProvider::GetInstance();
  EXPECT_EQ(provider, VideoMetadataProvider::GetInstance());
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run. Thread
    // t starts at path t % 3 and wraps round, so thread 1 asks for 1, 2, 0, 1, and different
    // threads meet on the same file.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        util::StatusOr<std::shared_ptr<const VideoMetadata>> m = provider->Request(paths[(t + i) % 3]);
        EXPECT_TRUE(m.ok());
        if (m.ok()) EXPECT_EQ((*m)->video_info.width, 64);
      }
    });
  }
  // The threads use `paths` by reference, so they must be joined before the test returns; joining
  // also makes the cache checks below run after the last request.
  for (std::thread& t : threads) t.join();
  // All three records must still be there, so the shared instance needs room for at least three.
  for (const std::string& p : paths) EXPECT_TRUE(provider->IsCached(p));
}

// The constructor runs inside EXPECT_DEATH, in a child process, and the pattern is matched against
// what that process writes to stderr. No clip is needed, hence no fixture.
TEST(VideoMetadataProviderDeathTest, AnEmptyCacheIsAProgrammingError) {
  VideoMetadataProvider::Options options;
  options.cache_size = 0;
  EXPECT_DEATH(VideoMetadataProvider provider(options), "cache_size > 0");
}

}  // namespace
}  // namespace lathe
}  // namespace vr_pelton
