#include "vr/pelton/editor/ffmpeg/frame_extraction.h"

#include <deque>
#include <string>

#include "gtest/gtest.h"
#include "vr/pelton/editor/ffmpeg/test_clips.h"

namespace vr_pelton {
namespace {

class FrameExtractionTest : public test::ClipsFixture {};

// Frames are handed out in the video's own range, converted or not: white
// stays white whether the file is full range or not, 4:2:0 or not, 8 or 10
// bits.
TEST_F(FrameExtractionTest, KeepsTheVideosRange) {
  struct Case {
    const char* name;
    const char* args;  // encoding of one white frame drawn in full range
    int want_white;
  } cases[] = {
      {"limited.mp4", "-c:v libx264 -qp 0 -pix_fmt yuv420p -color_range tv", 235},
      {"yuvj420p.mp4", "-c:v libx264 -qp 0 -pix_fmt yuvj420p -color_range pc", 255},
      {"yuvj422p.mp4", "-c:v libx264 -qp 0 -pix_fmt yuvj422p -color_range pc", 255},
      // ffmpeg fills a plain format in limited range whatever its tag says,
      // unless told otherwise.
      {"yuv420p10le_pc.mp4",
       "-vf scale=out_range=full -c:v libx265 -x265-params lossless=1:log-level=error "
       "-pix_fmt yuv420p10le -color_range pc",
       255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Ffmpeg(
        c.name, std::string("-f lavfi -i color=white:size=64x32:rate=5:duration=0.2 ") + c.args);
    std::deque<YuvPlanes> frames;
    ASSERT_TRUE(ExtractAllFrames(path, &frames).ok());
    ASSERT_FALSE(frames.empty());
    EXPECT_NEAR(frames[0][0].Row(16)[32], c.want_white, 1);
    EXPECT_EQ(frames[0][1].Width(), 32);
    EXPECT_EQ(frames[0][1].Height(), 16);
  }
}

}  // namespace
}  // namespace vr_pelton
