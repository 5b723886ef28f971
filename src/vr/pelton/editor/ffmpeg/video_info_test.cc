/*
 * Checks the ffmpeg helpers of the editor through their public calls: pixel format twins, stream
 * format comparison, display matrix turns, packet and frame ownership, error text, file checks and
 * per-thread log capture. The early tests build their values in memory, while the file tests make
 * real clips in the fixture and then damage or replace them. Many tests run a table in which an
 * empty string, -1 or AV_PIX_FMT_NONE marks the unusual outcome, so one loop covers both
 * acceptance and refusal. Messages are compared as text, so rewording an error in the code under
 * test breaks a test here.
 */
#include "vr/pelton/editor/ffmpeg/video_info.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>

extern "C" {
#include <libavformat/avformat.h>
}

#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "vr/pelton/editor/ffmpeg/test_clips.h"
#include "vr/pelton/proto/pelton_error_space.h"

namespace vr_pelton {
namespace {

using ::testing::HasSubstr;

TEST(PixelFormatTest, JpegTwinsBothWays) {
  // Each format is tried in both directions. One already on the wanted side comes back unchanged,
  // as YUV420P does from the non-JPEG conversion. RGB24 has no JPEG twin, so the non-JPEG
  // conversion passes it through and the JPEG conversion refuses it.
  struct Case {
    AVPixelFormat in;
    AVPixelFormat plain;   // ConvertToNonJpegPixelFormat
    AVPixelFormat jpeg;    // ConvertToJpegPixelFormat, NONE when refused
  } cases[] = {
      {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P},
      {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P},
      {AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUVJ422P},
      {AV_PIX_FMT_YUVJ444P, AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUVJ444P},
      {AV_PIX_FMT_YUV440P, AV_PIX_FMT_YUV440P, AV_PIX_FMT_YUVJ440P},
      {AV_PIX_FMT_YUVJ411P, AV_PIX_FMT_YUV411P, AV_PIX_FMT_YUVJ411P},
      {AV_PIX_FMT_RGB24, AV_PIX_FMT_RGB24, AV_PIX_FMT_NONE},
      {AV_PIX_FMT_NONE, AV_PIX_FMT_NONE, AV_PIX_FMT_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.in));
    EXPECT_EQ(ConvertToNonJpegPixelFormat(c.in).value(), c.plain);
    util::StatusOr<AVPixelFormat> jpeg = ConvertToJpegPixelFormat(c.in);
    // NONE in the table stands for a refusal, not for a returned value. The message carries the
    // number of the enum, so the expected text is computed from the input rather than written out.
    if (c.jpeg == AV_PIX_FMT_NONE) {
      ASSERT_FALSE(jpeg.ok());
      EXPECT_EQ(jpeg.status().message(), "Unable to convert to JPEG pixel format from: " +
                                             std::to_string(static_cast<int>(c.in)));
    } else {
      EXPECT_EQ(jpeg.value(), c.jpeg);
    }
  }
  // A stream that does not state its range counts as studio swing, just like an explicit MPEG
  // range.
  EXPECT_TRUE(IsStudioSwing(AVCOL_RANGE_UNSPECIFIED));
  EXPECT_TRUE(IsStudioSwing(AVCOL_RANGE_MPEG));
  EXPECT_FALSE(IsStudioSwing(AVCOL_RANGE_JPEG));
}

TEST(VideoInfoTest, SameFormatIgnoresPathRateAndDuration) {
  VideoInfo a;
  a.width = 640;
  a.height = 320;
  a.pix_fmt = AV_PIX_FMT_YUV420P;
  a.frame_rate = {30, 1};
  a.time_base = 1.0 / 15360;
  VideoInfo b = a;
  b.file_path = "other.mp4";
  b.bit_rate = 123;
  b.duration_ms = 999;
  EXPECT_TRUE(a.HasSameFormat(b));
  // nextafter gives the very next double, the smallest change possible, so this pins the time
  // bases to an exact comparison without a tolerance.
  b.time_base = std::nextafter(a.time_base, 1.0);
  EXPECT_FALSE(a.HasSameFormat(b));
  // Start again from an equal copy, or the changed time base would already make the next check
  // false and hide the aspect ratio.
  b = a;
  b.sample_aspect_ratio = {1, 2};
  EXPECT_FALSE(a.HasSameFormat(b));
}

TEST(VideoInfoTest, FormatDifferenceNamesTheFirstPropertyWithBothValues) {
  // The sample aspect ratio is left at its default, which is why the aspect case below expects
  // "0/1" as this side's value.
  VideoInfo a;
  a.width = 640;
  a.height = 320;
  a.pix_fmt = AV_PIX_FMT_YUV420P;
  a.color_range = AVCOL_RANGE_MPEG;
  a.codec_id = AV_CODEC_ID_H264;
  a.frame_rate = {30, 1};
  a.time_base = 1.0 / 15360;
  // The edits are lambdas without captures, so they convert to plain function pointers. Each case
  // changes a fresh copy of `a`. The last one changes both width and rate and expects only the
  // size, which fixes the order of the comparison. Time bases are expected with 17 significant
  // digits, enough to tell any two doubles apart, so a mismatch cannot print the same text on both
  // sides.
  struct Case {
    const char* what;
    void (*edit)(VideoInfo*);
    VideoInfo::Difference want;
  };
  const Case cases[] = {
      {"same", [](VideoInfo* b) { b->bit_rate = 5; }, {"", "", ""}},
      {"size", [](VideoInfo* b) { b->height = 360; }, {"size", "640x320", "640x360"}},
      {"format", [](VideoInfo* b) { b->pix_fmt = AV_PIX_FMT_YUV422P; },
       {"pixel format", "yuv420p", "yuv422p"}},
      {"range", [](VideoInfo* b) { b->color_range = AVCOL_RANGE_JPEG; }, {"colour range", "tv", "pc"}},
      {"aspect", [](VideoInfo* b) { b->sample_aspect_ratio = {4, 3}; },
       {"sample aspect ratio", "0/1", "4/3"}},
      {"codec", [](VideoInfo* b) { b->codec_id = AV_CODEC_ID_HEVC; }, {"codec", "h264", "hevc"}},
      {"rate", [](VideoInfo* b) { b->frame_rate = {30000, 1001}; },
       {"frame rate", "30/1", "30000/1001"}},
      {"time base", [](VideoInfo* b) { b->time_base = 1.0 / 30000; },
       {"time base", "6.5104166666666666e-05 s", "3.3333333333333335e-05 s"}},
      {"size before rate", [](VideoInfo* b) { b->width = 2; b->frame_rate = {1, 1}; },
       {"size", "640x320", "2x320"}},
  };
  for (const Case& c : cases) {
    VideoInfo b = a;
    c.edit(&b);
    const VideoInfo::Difference d = a.FormatDifference(b);
    EXPECT_EQ(d.property, c.want.property) << c.what;
    EXPECT_EQ(d.mine, c.want.mine) << c.what;
    EXPECT_EQ(d.other, c.want.other) << c.what;
    // The two methods must agree: an empty property means the same format, and a named one means a
    // different format.
    EXPECT_EQ(a.HasSameFormat(b), d.property.empty()) << c.what;
  }
}

TEST(VideoInfoTest, DisplayMatrixTurnsAndWhatIsRefused) {
  // ffmpeg stores the first two columns of the matrix as 16.16 fixed point and the third as 2.30,
  // so 1.0 is 1 << 16 in one and 1 << 30 in the other.
  constexpr int32_t kOne = 1 << 16, kW = 1 << 30;
  // The sign of the determinant of the upper left 2x2 part separates turns from mirrors. The
  // clockwise case gives 0*0 - 1*(-1) = 1, while the turned and mirrored one gives 0*0 - 1*1 = -1.
  // In the 45 degree case 46341 / 65536 is about 0.7071, a proper rotation but not by a quarter
  // turn. The projective case differs from the identity only by a non-zero entry in the third
  // column.
  struct Case {
    const char* what;
    std::array<int32_t, 9> matrix;
    int degrees;  // -1: refused
    const char* refusal;
  };
  // ffmpeg's layout, as ffmpeg's demuxer exports a track header's matrix;
  // the translation terms (which only move the turned picture back into
  // view) do not matter.
  const Case cases[] = {
      {"identity", {kOne, 0, 0, 0, kOne, 0, 0, 0, kW}, 0, ""},
      {"clockwise", {0, kOne, 0, -kOne, 0, 0, 1080, 0, kW}, 90, ""},
      {"upside down", {-kOne, 0, 0, 0, -kOne, 0, 1920, 1080, kW}, 180, ""},
      {"counter-clockwise", {0, -kOne, 0, kOne, 0, 0, 0, 1920, kW}, 270, ""},
      {"mirrored", {-kOne, 0, 0, 0, kOne, 0, 0, 0, kW}, -1, "mirrors the picture"},
      {"turned and mirrored", {0, kOne, 0, kOne, 0, 0, 0, 0, kW}, -1, "mirrors the picture"},
      {"scaled", {2 * kOne, 0, 0, 0, 2 * kOne, 0, 0, 0, kW}, -1, "is not a turn by 0, 90, 180"},
      {"45 degrees", {46341, 46341, 0, -46341, 46341, 0, 0, 0, kW}, -1, "is not a turn"},
      {"projective", {kOne, 0, 5, 0, kOne, 0, 0, 0, kW}, -1, "is not a turn"},
  };
  for (const Case& c : cases) {
    VideoInfo info;
    info.file_path = "clip.mp4";
    info.width = 1920;
    info.height = 1080;
    info.has_display_matrix = true;
    info.display_matrix = c.matrix;
    const util::StatusOr<int> degrees = DisplayTurnDegrees(info);
    const VideoInfo shown = AsDisplayed(info);
    if (c.degrees < 0) {
      ASSERT_FALSE(degrees.ok()) << c.what;
      EXPECT_TRUE(util::IsInvalidArgument(degrees.status())) << c.what;
      EXPECT_THAT(std::string(degrees.status().message()),
                  HasSubstr("The display matrix of clip.mp4 [")) << c.what;
      EXPECT_THAT(std::string(degrees.status().message()), HasSubstr(c.refusal)) << c.what;
      // AsDisplayed returns no status, so for a refused matrix it must leave the matrix and the
      // size as they were. The caller can then still see that a turn is pending.
      EXPECT_TRUE(shown.has_display_matrix) << c.what;
      EXPECT_EQ(shown.width, 1920) << c.what;
      continue;
    }
    ASSERT_TRUE(degrees.ok()) << c.what << ": " << degrees.status();
    EXPECT_EQ(*degrees, c.degrees) << c.what;
    EXPECT_FALSE(shown.has_display_matrix) << c.what;
    // Only 90 and 270 swap the sides: 270 % 180 is 90, while 180 % 180 is 0. A 1920x1080 picture
    // turned by 270 is therefore shown as 1080x1920.
    const bool quarter = c.degrees % 180 != 0;
    EXPECT_EQ(shown.width, quarter ? 1080 : 1920) << c.what;
    EXPECT_EQ(shown.height, quarter ? 1920 : 1080) << c.what;
  }
  // A VideoInfo on which no matrix was set counts as not turned, rather than as an error.
  VideoInfo plain;
  EXPECT_EQ(DisplayTurnDegrees(plain).value(), 0);
}

TEST(AVDatagramTest, FrameWinsOverPacketAndMovesBySwap) {
  AVDatagram a;
  a.GetPacket()->stream_index = 1;
  EXPECT_EQ(a.GetStreamIndex(), 1);
  ASSERT_TRUE(a.AllocateFrameBuffer(AV_PIX_FMT_YUV420P, 4, 2).ok());
  // The new frame hides the packet's index 1, and its own index stays -1 until SetFrameStreamIndex
  // is called.
  EXPECT_EQ(a.GetStreamIndex(), -1);
  a.SetFrameStreamIndex(0);
  // Written again because allocating a frame drops the packet, as the next test shows by its size.
  // The packet and the frame now hold different indexes, so the check tells which one wins.
  a.GetPacket()->stream_index = 1;
  EXPECT_EQ(a.GetStreamIndex(), 0);

  AVDatagram b;
  // Kept to prove by pointer that the swap hands over the frame itself and not a copy. As `b` has
  // no frame yet, `a` ends up without one and falls back to its packet.
  const AVFrame* frame = a.frame();
  b.SwapFrame(&a);
  EXPECT_TRUE(b.isDecoded());
  EXPECT_FALSE(a.isDecoded());
  EXPECT_EQ(b.frame(), frame);
  EXPECT_EQ(b.GetStreamIndex(), 0);
  EXPECT_EQ(a.GetStreamIndex(), 1);  // the packet stayed
}

TEST(AVDatagramTest, AllocateFrameBufferPacksRowsAndRefusesBadSizes) {
  AVDatagram d;
  uint8_t payload[4] = {1, 2, 3, 4};
  // The packet gets a real payload so that its size shows whether a call touched it: a refused
  // call must keep it, and a successful one must drop it.
  ASSERT_EQ(av_new_packet(d.GetPacket(), 4), 0);
  std::copy(payload, payload + 4, d.GetPacket()->data);
  struct Bad {
    AVPixelFormat fmt;
    int w, h;
  } bad[] = {{AV_PIX_FMT_YUV420P, 0, 2}, {AV_PIX_FMT_NONE, 4, 2}, {AV_PIX_FMT_YUV420P, 4, -1}};
  for (const Bad& c : bad) {
    util::Status s = d.AllocateFrameBuffer(c.fmt, c.w, c.h);
    EXPECT_EQ(s.message(), "AllocateFrameBuffer called with pix_fmt=" +
                               std::to_string(static_cast<int>(c.fmt)) + " height=" +
                               std::to_string(c.h) + " width=" + std::to_string(c.w));
    EXPECT_EQ(d.GetPacket()->size, 4);  // untouched
  }
  ASSERT_TRUE(d.AllocateFrameBuffer(AV_PIX_FMT_YUV420P, 6, 4).ok());
  EXPECT_EQ(d.GetPacket()->size, 0);  // the packet was dropped
  const AVFrame* f = d.frame();
  // Rows are packed without alignment padding. For 6x4 YUV420P the luma plane takes 6 * 4 = 24
  // bytes and each chroma plane 3 * 2 = 6, so the planes follow each other at offsets 24 and 30.
  EXPECT_EQ(f->linesize[0], 6);
  EXPECT_EQ(f->linesize[1], 3);
  EXPECT_EQ(f->data[1], f->data[0] + 24);
  EXPECT_EQ(f->data[2], f->data[1] + 6);
  // ffmpeg reports a frame as writable only when its buffers are reference counted and have a
  // single owner. The cast is needed because the ffmpeg call takes a non-const pointer.
  EXPECT_TRUE(av_frame_is_writable(const_cast<AVFrame*>(f)));
}

TEST(AVDatagramTest, CopyDecodedFramePropsNeedsBothFrames) {
  AVDatagram a, b;
  // Neither side has a frame yet, and the call must answer with a status instead of following a
  // null pointer.
  EXPECT_THAT(a.CopyDecodedFrameProps(b).message(), HasSubstr("frames may not be null"));
  ASSERT_TRUE(a.AllocateFrameBuffer(AV_PIX_FMT_YUV420P, 2, 2).ok());
  ASSERT_TRUE(b.AllocateFrameBuffer(AV_PIX_FMT_YUV420P, 2, 2).ok());
  (*b.GetFrame())->pts = 777;
  // The stream index is expected to travel with the frame's properties, next to the pts.
  b.SetFrameStreamIndex(3);
  ASSERT_TRUE(a.CopyDecodedFrameProps(b).ok());
  EXPECT_EQ(a.frame()->pts, 777);
  EXPECT_EQ(a.GetStreamIndex(), 3);
}

TEST(AVErrorToStrTest, NamesTheError) {
  EXPECT_EQ(AVErrorToStr(AVERROR_EOF), "End of file");
  // AVERROR negates the errno value. This text is the system's own, while "End of file" above
  // belongs to an ffmpeg error code.
  EXPECT_EQ(AVErrorToStr(AVERROR(ENOENT)), "No such file or directory");
}

// The fixture gives the tests Path(), which names a file in their directory, and Ffmpeg(), which
// makes a clip there and returns its path.
class VideoFileChecksTest : public test::ClipsFixture {};

// Checked without opening: a FIFO here would block an open for ever.
TEST_F(VideoFileChecksTest, InputsThatAreNotReadableFilesAreRefusedWithTheReason) {
  const std::string clip = Ffmpeg("clip.mp4", "-f lavfi -i testsrc=duration=0.2:size=64x32:rate=10 "
                                              "-c:v libx264 -pix_fmt yuv420p");
  // Opening the stream creates the file, and closing it with nothing written leaves it at zero
  // bytes.
  std::ofstream(Path("empty.mp4")).close();
  ASSERT_EQ(mkfifo(Path("fifo.mp4").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string message;  // empty: accepted
  } cases[] = {
      {clip, ""},
      {Path("empty.mp4"), "Unable to open file: " + Path("empty.mp4") + ": the file is empty"},
      {Path("missing.mp4"),
       "Unable to open file: " + Path("missing.mp4") + ": No such file or directory"},
      {Path("fifo.mp4"), "Input video is a FIFO, not a file: " + Path("fifo.mp4")},
      {Path(""), "Input video is a directory, not a file: " + Path("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const util::Status status = CheckInputVideoFile(c.path);
    // An OK status has an empty message, so this one comparison covers the accepted clip as well.
    EXPECT_EQ(status.message(), c.message);
    if (!c.message.empty()) EXPECT_EQ(status.code(), PeltonError::FILE_READ_ERROR);
  }
  // The same FIFO in the role of an output: the text starts with the label passed in, and the code
  // is a write error instead of a read error.
  const util::Status output = CheckFileKind(Path("fifo.mp4"), "Output video", true);
  EXPECT_EQ(output.code(), PeltonError::FILE_WRITE_ERROR);
  EXPECT_EQ(output.message(), "Output video is a FIFO, not a file: " + Path("fifo.mp4"));
}

// What a finished conversion must be before it takes the output's name.
TEST_F(VideoFileChecksTest, APlayableFileOpensAndHoldsVideo) {
  const std::string clip = Ffmpeg("whole.mp4", "-f lavfi -i testsrc=duration=0.4:size=64x32:rate=10 "
                                               "-c:v libx264 -pix_fmt yuv420p");
  // A sound file that does open, so it can fail only for its missing video stream.
  const std::string audio = Ffmpeg("audio.mp4", "-f lavfi -i sine=duration=0.4 -c:a aac");
  // Cut before its index: what a full disk or a killed writer leaves.
  std::ifstream in(clip, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the check opens it.
  std::ofstream(Path("cut.mp4"), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  struct Case {
    std::string path;
    std::string failure;  // empty: playable
  } cases[] = {
      {clip, ""},
      {audio, "it holds no video stream"},
      {Path("cut.mp4"), "it does not open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const util::Status status = CheckPlayableVideoFile(c.path);
    if (c.failure.empty()) {
      EXPECT_TRUE(status.ok()) << status;
    } else {
      // A write error, although the check only reads: the file being judged is the product of a
      // conversion.
      EXPECT_EQ(status.code(), PeltonError::FILE_WRITE_ERROR);
      EXPECT_THAT(status.message(), HasSubstr(c.path + " is not playable: " + c.failure));
    }
  }
}

// A capture holds the lines of its own thread only, and its innermost
// instance only; another thread's lines reach the engine's log as they come.
TEST(FfmpegLogCaptureTest, HoldsOnlyItsOwnThreadsLinesUntilReleased) {
  RouteFfmpegLogToEngineLog();
  testing_util::LogCapture engine_log;
  // A real ffmpeg object makes av_log put a prefix with its address before the line, which a null
  // object does not.
  AVFormatContext* object = avformat_alloc_context();
  ASSERT_NE(object, nullptr);
  {
    FfmpegLogCapture capture;
    // The warning comes first so that FirstError has to pass over it.
    av_log(object, AV_LOG_WARNING, "a warning first\n");
    av_log(object, AV_LOG_ERROR, "refused %s\n", "this");
    av_log(object, AV_LOG_ERROR, "and then that\n");
    std::thread other([] { av_log(nullptr, AV_LOG_ERROR, "another thread's error\n"); });
    // Joining here makes sure the other thread's line has been logged before the engine log is
    // searched.
    other.join();
    {
      FfmpegLogCapture inner;
      av_log(nullptr, AV_LOG_ERROR, "inner error\n");
      // The text comes back without the newline that av_log was given.
      EXPECT_EQ(inner.FirstError(), "inner error");
    }
    // The first error, without the "[NULL @ 0x...] " naming the object.
    EXPECT_EQ(capture.FirstError(), "refused this");
    EXPECT_TRUE(engine_log.Contains("another thread's error", google::GLOG_ERROR));
    EXPECT_FALSE(engine_log.Contains("refused this"));
    // The inner capture ended without a Release, and its line has not reached the engine log.
    EXPECT_FALSE(engine_log.Contains("inner error"));
    // Releasing passes the held lines on at their own severity, the warning included.
    capture.Release();
    EXPECT_TRUE(engine_log.Contains("refused this", google::GLOG_ERROR));
    EXPECT_TRUE(engine_log.Contains("a warning first", google::GLOG_WARNING));
  }
  // The capture has gone out of scope, so this thread's lines reach the engine log directly again.
  av_log(object, AV_LOG_ERROR, "after the capture\n");
  EXPECT_TRUE(engine_log.Contains("after the capture", google::GLOG_ERROR));
  avformat_free_context(object);
}

}  // namespace
}  // namespace vr_pelton
