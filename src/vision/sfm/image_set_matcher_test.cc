/*
 * Runs the matcher end to end on small synthetic images and checks which pairs it tries, mostly by
 * reading its log. A typical test builds a matcher from the shared options, adds generated images,
 * starts a log capture and calls one of the match methods. Pair counts are visible only as log
 * lines, so a capture must be alive before the step that writes them. The last test covers the
 * conversion and encoding helpers without a matcher.
 */
#include "vision/sfm/image_set_matcher.h"

#include <algorithm>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"

namespace vision {
namespace sfm {
namespace {

// A grey PPM of random Gaussian blobs: enough structure for the detector.
std::string BlobsPpm(int rows, int cols, unsigned seed) {
  // The generator is seeded per call, so equal arguments give equal images within one build and
  // different seeds give different blobs.
  std::mt19937 rng(seed);
  std::vector<double> acc(rows * cols, 128);
  std::uniform_real_distribution<double> ux(0, cols), uy(0, rows), us(1.5, 6), ua(-90, 90);
  // The blob count grows with the area: 120 x 160 pixels give 19200 / 150 = 128 blobs.
  for (int b = 0; b < rows * cols / 150; ++b) {
    const double cx = ux(rng), cy = uy(rng), s = us(rng), a = ua(rng);
    // Each blob is drawn only within four sigmas of its centre, where the Gaussian has all but
    // vanished, and the box is clipped to the image. The + 1 makes the upper bound exclusive.
    for (int r = std::max(0, int(cy - 4 * s)); r < std::min(rows, int(cy + 4 * s) + 1); ++r) {
      for (int c = std::max(0, int(cx - 4 * s)); c < std::min(cols, int(cx + 4 * s) + 1); ++c) {
        const double dx = c + 0.5 - cx, dy = r + 0.5 - cy;
        acc[r * cols + c] += a * std::exp(-(dx * dx + dy * dy) / (2 * s * s));
      }
    }
  }
  std::string s = "P6\n" + std::to_string(cols) + " " + std::to_string(rows) + "\n255\n";
  // Overlapping blobs can push the sum outside a byte, so it is clamped before the cast. The value
  // is written three times because P6 stores red, green and blue, and equal channels give grey.
  for (double v : acc) s.append(3, static_cast<char>(std::clamp(std::lround(v), 0L, 255L)));
  return s;
}

ImageSetMatcherOptions Options() {
  ImageSetMatcherOptions o;
  o.detectors = "DoGSiftVersion1";
  o.max_detections_per_detector = 500;
  o.num_detection_threads = 2;
  o.num_matching_threads = 2;
  // No synthetic pair reaches this: the tests look at which pairs are tried.
  o.min_num_inliers = 1000000;
  o.resample_grid_size = 8;
  o.max_matches_per_cell = 4;
  o.feature_matcher_options.ratio_threshold = 0.8;
  o.feature_matcher_options.disambiguate = true;
  o.feature_matcher_options.match_backward = false;
  o.feature_matcher_options.num_threads = 1;
  o.twoview_modeler_options.min_estimated_tracks = 10;
  o.twoview_modeler_options.ransac_max_iterations = 10;
  return o;
}

// Matches whole lines, not parts of them, so the expected text must equal the logged line exactly.
bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Three images with window 0 keep all 3 pairs. Five images have 5 * 4 / 2 = 10 pairs, and window 1
// must leave 5: one more than the neighbours 0-1, 1-2, 2-3 and 3-4, which fits a window that also
// joins the last image to the first.
TEST(ImageSetMatcherTest, PairsFollowTheTemporalWindow) {
  struct Case {
    int images;
    int window;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {3, 0, {"# pairs for highres matching = 3"}},
      {5, 1,
       {"# pairs for highres matching (before temporal filtering) = 10",
        "# pairs for highres matching = 5"}},
  };
  for (const Case& c : cases) {
    ImageSetMatcherOptions options = Options();
    options.temporal_window = c.window;
    ImageSetMatcher matcher(options);
    for (int i = 0; i < c.images; ++i) {
      ASSERT_TRUE(matcher.AddImage("image" + std::to_string(i), BlobsPpm(120, 160, i)));
    }
    testing_util::LogCapture log(google::GLOG_INFO);
    std::unique_ptr<ModelBuilderMatchData> data = matcher.Match();
    for (const std::string& line : c.want) EXPECT_TRUE(Contains(log.lines(), line)) << line;
    // A fatal assertion, because the indexed reads below need the views to be there.
    ASSERT_EQ(data->view_names_size(), c.images);
    EXPECT_EQ(data->view_names(1), "image1");
    // Sizes come from the detected images.
    EXPECT_EQ(data->view_metadatas(0).image_size_x(), 160);
    // BlobsPpm takes rows first, so 160 is the x size and 120 the y size.
    EXPECT_EQ(data->view_metadatas(0).image_size_y(), 120);
  }
}

TEST(ImageSetMatcherTest, RefusesEmptyAndRepeatedImages) {
  ImageSetMatcher matcher(Options());
  testing_util::LogCapture log(google::GLOG_ERROR);
  EXPECT_FALSE(matcher.AddImage("", "bytes"));
  EXPECT_FALSE(matcher.AddImage("a", ""));
  ASSERT_TRUE(matcher.AddImage("a", BlobsPpm(120, 160, 1)));
  EXPECT_FALSE(matcher.AddImage("a", BlobsPpm(120, 160, 2)));
  // The whole list is compared, so the order of the messages counts and the accepted image must
  // not log an error. The repeated "a" has different pixels, which shows that the name alone
  // decides.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"Empty image name.", "Empty image data.", "a was already added."}));
  EXPECT_EQ(matcher.Match()->view_names_size(), 1);
}

// Pairs are unordered: (b, a) and (a, b) count once, and an image paired with itself counts as
// nothing.
TEST(ImageSetMatcherTest, SpecifiedPairsCollapseAndSkipSelfPairs) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string want;
  };
  const Case cases[] = {
      {{{"b", "a"}, {"a", "b"}}, "# pairs for highres matching = 1"},
      {{{"a", "a"}}, "# pairs for highres matching = 0"},
  };
  for (const Case& c : cases) {
    ImageSetMatcher matcher(Options());
    ASSERT_TRUE(matcher.AddImage("a", BlobsPpm(120, 160, 1)));
    ASSERT_TRUE(matcher.AddImage("b", BlobsPpm(120, 160, 2)));
    testing_util::LogCapture log(google::GLOG_INFO);
    matcher.MatchSpecifiedPairs(c.pairs);
    EXPECT_TRUE(Contains(log.lines(), c.want)) << c.want;
  }
}

TEST(ImageSetMatcherTest, PairWithAFailedDetectionIsSkipped) {
  // Detection starts on a worker as soon as an image is added, so the
  // capture has to be in place before.
  testing_util::LogCapture log(google::GLOG_ERROR);
  ImageSetMatcher matcher(Options());
  ASSERT_TRUE(matcher.AddImage("good", BlobsPpm(120, 160, 1)));
  // These bytes carry no image header, yet AddImage accepts them: the failure shows up only in
  // detection, and then costs the pair but not the run.
  ASSERT_TRUE(matcher.AddImage("bad", std::string(5000, 'x')));
  std::unique_ptr<ModelBuilderMatchData> data = matcher.MatchSpecifiedPairs({{"good", "bad"}});
  EXPECT_EQ(data->twoview_matches_size(), 0);
  EXPECT_TRUE(Contains(log.lines(), "bad: unable to detect highres features."));
  EXPECT_TRUE(Contains(log.lines(),
                       "Skipping the pair of images 0 and 1: features of one of them were not "
                       "detected"));
}

TEST(ImageSetMatcherTest, LowResolutionSelectionTakesNoPair) {
  ImageSetMatcherOptions options = Options();
  options.match_low_res_features = true;
  ImageSetMatcher matcher(options);
  ASSERT_TRUE(matcher.AddImage("a", BlobsPpm(120, 160, 1)));
  ASSERT_TRUE(matcher.AddImage("b", BlobsPpm(120, 160, 2)));
  std::unique_ptr<ModelBuilderMatchData> data = matcher.Match();
  // Both views are still reported although no pair was matched.
  EXPECT_EQ(data->view_names_size(), 2);
  EXPECT_EQ(data->twoview_matches_size(), 0);
}

TEST(ImageSetMatcherUtilsTest, ConversionsAndEncoding) {
  EXPECT_TRUE(std::isnan(GetFocalLengthInPixels(quarrin::image::ImageInfo())));

  quarrin::image::ImageInfo info;
  info.mutable_image_size()->set_width(640);
  info.mutable_image_size()->set_height(480);
  ViewMetadata meta;
  // Set beforehand so that the check below can tell a reset record from one that was merely left
  // alone.
  meta.focal_length.is_known = true;
  ImageInfoToViewMetadata(info, &meta);
  EXPECT_EQ(meta.image_size_x, 640);
  EXPECT_EQ(meta.image_size_y, 480);
  EXPECT_FALSE(meta.focal_length.is_known) << "reset to a default record";
  EXPECT_TRUE(meta.principal_point.is_known);
  // The principal point defaults to the image centre, 640 / 2 = 320.
  EXPECT_DOUBLE_EQ(meta.principal_point.mean[0], 320);
  EXPECT_DOUBLE_EQ(meta.pixel_aspect_ratio.mean[0], 1);

  WImageBufferC<uint8_t, 3> empty(0, 10);
  EXPECT_EQ(WImageToPPM(empty), "");
  WImageBufferC<uint8_t, 3> image(2, 1);
  uint8_t* row = image.Row(0);
  for (int i = 0; i < 6; ++i) row[i] = static_cast<uint8_t>(10 * i);
  const std::string ppm = WImageToPPM(image);
  // Keeps size() - 6 below from wrapping around on a short string.
  ASSERT_GE(ppm.size(), 6u);
  EXPECT_EQ(ppm.substr(0, 2), "P6");
  // Two pixels of three channels hold 0, 10, 20, 30, 40 and 50, in hex 00 to 32. The length is
  // passed explicitly because the literal starts with a zero byte, which would otherwise end the
  // string at once.
  EXPECT_EQ(ppm.substr(ppm.size() - 6), std::string("\x00\x0a\x14\x1e\x28\x32", 6));
}

}  // namespace
}  // namespace sfm
}  // namespace vision
