/*
 * Checks the renderer at two levels. The first test calls the static sizing function alone and
 * compares the output size or error for each processor type, with no video needed. The other tests
 * generate small clips with ffmpeg and send a series of requests through one renderer, so the
 * order of their rows matters: a row also shows that decoders, processor and cached picture left
 * by the row before are reused or dropped correctly.
 */
#include "vr/pelton/editor/util/frame_preview_renderer.h"

#include <cstdio>
#include <string>

#include "absl/strings/escaping.h"
#include "gtest/gtest.h"
#include "image/wimage/portable_io/wimage_io.h"
#include "vr/pelton/editor/ffmpeg/test_clips.h"

namespace vr_pelton {
namespace lathe {
namespace {

// Builds a reprojection request with no input paths, which is enough for the sizing function since
// it opens nothing.
GetFramePreviewRequest Dioptra(ProjectionType projection, CropMode crop, StereoMode stereo, int w, int h) {
  GetFramePreviewRequest request;
  request.set_max_output_width(w);
  request.set_max_output_height(h);
  FrameProcessorOptions* options = request.mutable_frame_processor_options();
  options->set_processor_type(FrameProcessorOptions::TYPE_DIOPTRA);
  DioptraFrameProcessorOptions* d = options->mutable_dioptra_frame_processor_options();
  d->set_output_projection_type(projection);
  d->set_crop_mode(crop);
  d->set_output_stereo_mode(stereo);
  return request;
}

TEST(PreviewProcessorOptionsTest, AppliesThePreviewSizeByProcessorType) {
  struct Case {
    const char* name;
    GetFramePreviewRequest request;
    int width, height;  // -1: an error
    const char* message;
  };
  GetFramePreviewRequest scale;
  scale.set_max_output_width(320);
  scale.set_max_output_height(240);
  scale.mutable_frame_processor_options()->set_processor_type(FrameProcessorOptions::TYPE_SCALE);
  // Copied from `scale` to keep its 320x240 maximum; only the type and stereo mode differ.
  // Top-bottom calls for a square frame, so the expected size is 240x240.
  GetFramePreviewRequest stitch = scale;
  stitch.mutable_frame_processor_options()->set_processor_type(FrameProcessorOptions::TYPE_STITCH);
  stitch.mutable_frame_processor_options()->mutable_stitch_frame_processor_options()->set_output_stereo_mode(
      STEREO_MODE_TOP_BOTTOM);
  // The copied maximum matters here: with none set, the function returns before it looks at the
  // type.
  GetFramePreviewRequest unknown = scale;
  unknown.mutable_frame_processor_options()->set_processor_type(FrameProcessorOptions::TYPE_UNSPECIFIED);
  Case cases[] = {
      {"scale", scale, 320, 240, ""},
      // 1000 doubled for a 180 crop, then 2000x1000 brought to 4:1.
      {"equirect 180", Dioptra(PROJECTION_TYPE_EQUIRECT, CROP_MODE_180, STEREO_MODE_LEFT_RIGHT, 1000, 1000),
       2000, 500, ""},
      {"equirect 360", Dioptra(PROJECTION_TYPE_EQUIRECT, CROP_MODE_360, STEREO_MODE_TOP_BOTTOM, 3000, 1000),
       1000, 1000, ""},
      {"mesh keeps the size", Dioptra(PROJECTION_TYPE_MESH, CROP_MODE_180, STEREO_MODE_LEFT_RIGHT, 1000, 1000),
       1000, 1000, ""},
      {"stitch", stitch, 240, 240, ""},
      {"bad stereo mode", Dioptra(PROJECTION_TYPE_EQUIRECT, CROP_MODE_360, STEREO_MODE_UNSPECIFIED, 100, 100),
       -1, -1, "Failed to normalize resolution: Unsupported stereo mode: STEREO_MODE_UNSPECIFIED"},
      {"unknown type", unknown, -1, -1, "Unsupported frame processor type: TYPE_UNSPECIFIED"},
  };
  for (const Case& c : cases) {
    FrameProcessorOptions options;
    bool has_options = false;
    util::Status s = FramePreviewRenderer::PreviewProcessorOptions(c.request, &options, &has_options);
    // Holds for the failing rows too, because the flag is set before anything can fail.
    EXPECT_TRUE(has_options) << c.name;
    if (c.width < 0) {
      EXPECT_EQ(s.message(), c.message) << c.name;
      continue;
    }
    ASSERT_TRUE(s.ok()) << c.name << ": " << s;
    int w = 0, h = 0;
    // Each processor type keeps its output size in its own submessage; the default branch reads
    // the reprojection's.
    switch (options.processor_type()) {
      case FrameProcessorOptions::TYPE_SCALE:
        w = options.scale_frame_processor_options().output_width();
        h = options.scale_frame_processor_options().output_height();
        break;
      case FrameProcessorOptions::TYPE_STITCH:
        w = options.stitch_frame_processor_options().output_width();
        h = options.stitch_frame_processor_options().output_height();
        break;
      default:
        w = options.dioptra_frame_processor_options().output_width();
        h = options.dioptra_frame_processor_options().output_height();
    }
    EXPECT_EQ(w, c.width) << c.name;
    EXPECT_EQ(h, c.height) << c.name;
  }
}

class FramePreviewRendererTest : public test::ClipsFixture {};

TEST_F(FramePreviewRendererTest, RendersScaledAndUnprocessedFramesAndRefusesWhatItCannot) {
  // One second at 10 frames a second, with -g 1 making every frame a key frame. At 320x160 the 2:1
  // aspect is easy to follow through the expected sizes.
  const std::string clip = Ffmpeg("clip.mp4", "-f lavfi -i testsrc=duration=1:size=320x160:rate=10 "
                                              "-c:v libx264 -g 1 -pix_fmt yuv420p");
  // Shared by all rows, so the last one shows that scaling works again after two failed
  // processors. The position never changes either: a new picture comes because the changed options
  // drop the cached one.
  FramePreviewRenderer renderer;
  GetFramePreviewRequest request;
  request.add_input_video_paths(clip);
  request.set_position(0.5);

  struct Case {
    const char* name;
    int processor;  // -1: none
    int max_w, max_h;
    int width, height;  // 0: an error
    const char* message;
  } cases[] = {
      {"unprocessed", -1, 0, 0, 320, 160, ""},
      {"scaled, aspect kept", FrameProcessorOptions::TYPE_SCALE, 100, 100, 100, 50, ""},
      {"odd scale size", FrameProcessorOptions::TYPE_SCALE, 101, 100, 0, 0,
       "Failed to create FrameProcessor for FramePreview: Output height and width must be even for "
       "ScaleFrameProcessor"},
      {"reprojection without a projection", FrameProcessorOptions::TYPE_DIOPTRA, 100, 100, 0, 0,
       "projection_parameters must be specified; Failed to initialize FrameProcessor for "
       "FramePreview"},
      {"scaled again after failures", FrameProcessorOptions::TYPE_SCALE, 160, 160, 160, 80, ""},
  };
  for (const Case& c : cases) {
    GetFramePreviewRequest r = request;
    r.set_max_output_width(c.max_w);
    r.set_max_output_height(c.max_h);
    // For -1 the options field stays absent, which is what selects the unprocessed path.
    if (c.processor >= 0) {
      r.mutable_frame_processor_options()->set_processor_type(
          static_cast<FrameProcessorOptions::Type>(c.processor));
      // Set for the scale rows too, where it has no bearing on the size. For the reprojection,
      // perspective skips the equirect normalization, so the failure comes from Init, which finds
      // no projection parameters.
      r.mutable_frame_processor_options()->mutable_dioptra_frame_processor_options()->set_output_projection_type(
          PROJECTION_TYPE_PERSPECTIVE);
    }
    JpegImage preview;
    util::Status s = renderer.Render(r, &preview);
    if (c.width == 0) {
      EXPECT_FALSE(s.ok()) << c.name;
      // Compares only the start of the message, leaving room for further detail after it.
      EXPECT_EQ(s.message().substr(0, std::string(c.message).size()), c.message) << c.name;
      continue;
    }
    ASSERT_TRUE(s.ok()) << c.name << ": " << s;
    EXPECT_EQ(preview.width(), c.width) << c.name;
    EXPECT_EQ(preview.height(), c.height) << c.name;
    std::string jpeg;
    ASSERT_TRUE(absl::Base64Unescape(preview.jpeg_data(), &jpeg)) << c.name;
    int w = 0, h = 0;
    // Reads the size from the JPEG itself, so the reported width and height are checked against
    // the real picture.
    ASSERT_TRUE(WImageIO::DecodeJPEGHeader(jpeg, &w, &h, nullptr)) << c.name;
    EXPECT_EQ(w, c.width) << c.name;
    EXPECT_EQ(h, c.height) << c.name;
  }

  // The same request with its path swapped for a file that does not exist, so opening the decoders
  // is what fails.
  GetFramePreviewRequest missing = request;
  missing.set_input_video_paths(0, Path("missing.mp4"));
  JpegImage preview;
  util::Status s = renderer.Render(missing, &preview);
  // Searching backwards from position 0 can match only there, which makes this a test for a
  // prefix.
  EXPECT_EQ(s.message().rfind("Failed to create decoder for FramePreview: ", 0), 0u) << s;
  // The old decoders stay: the clip still renders.
  EXPECT_TRUE(renderer.Render(request, &preview).ok());
}

TEST_F(FramePreviewRendererTest, ShowsTheClipUprightAndReopensAFileReplacedAtItsPath) {
  // Stored sideways (80 wide, 160 high) with the matrix that turns it back.
  Ffmpeg("sideways.mp4", "-f lavfi -i testsrc=duration=0.3:size=160x80:rate=10,transpose=clock "
                         "-c:v libx264 -g 1 -pix_fmt yuv420p");
  // Copies the stream without encoding it again, so the pixels stay 80x160 and only the rotation
  // is added.
  const std::string path = Ffmpeg("turned.mp4", "-i " + Path("sideways.mp4") +
                                                  " -c copy -metadata:s:v rotate=90");
  // Another size and aspect, 64x48, so that a picture from the wrong file shows in its dimensions.
  const std::string other = Ffmpeg("other.mp4", "-f lavfi -i testsrc=duration=0.3:size=64x48:rate=10 "
                                                "-c:v libx264 -g 1 -pix_fmt yuv420p");
  FramePreviewRenderer renderer;
  // Path and position are the same in every call; only the scaling and the file behind the path
  // vary.
  auto render = [&](bool scaled, int* width, int* height) {
    GetFramePreviewRequest request;
    request.add_input_video_paths(path);
    request.set_position(0);
    if (scaled) {
      request.set_max_output_width(100);
      request.set_max_output_height(100);
      request.mutable_frame_processor_options()->set_processor_type(FrameProcessorOptions::TYPE_SCALE);
    }
    JpegImage preview;
    util::Status s = renderer.Render(request, &preview);
    *width = preview.width();
    *height = preview.height();
    return s;
  };
  // Sizes follow the upright picture: 160x80 fitted into 100x100 gives 100x50, where the stored
  // 80x160 would give 50x100. After the replacement, 64x48 at a width of 100 comes to a height of
  // 75, and the expected 76 is the even size next to it.
  struct Case {
    const char* name;
    bool replace_first;
    bool scaled;
    int width, height;
  } cases[] = {
      {"turned, unprocessed", false, false, 160, 80},
      {"turned, scaled to the shown aspect", false, true, 100, 50},
      // The same path and position: without looking at the file the last
      // picture would be answered again.
      {"replaced, scaled", true, true, 100, 76},
      {"replaced, unprocessed", false, false, 64, 48},
  };
  for (const Case& c : cases) {
    // Moves the other clip onto the path while the renderer still has the old one open. The source
    // name is gone afterwards, so no more than one row can ask for this.
    if (c.replace_first) ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
    int width = 0, height = 0;
    util::Status s = render(c.scaled, &width, &height);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s;
    EXPECT_EQ(width, c.width) << c.name;
    EXPECT_EQ(height, c.height) << c.name;
  }
}

}  // namespace
}  // namespace lathe
}  // namespace vr_pelton
