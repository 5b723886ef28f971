/*
 * Checks the detector front end on synthetic pictures: refusals with their messages, detector
 * names, mapping back from a shrunken copy, caps, colours, bad settings and cancellation. Blobs
 * makes a seeded picture, Ppm encodes it so that Detect has something real to decode, and Settings
 * supplies the defaults with a chosen detector list. Some tests go through Detect, others hand a
 * decoded image straight to DetectFromImageBytes. SetColors is also tested alone on a small pixel
 * array whose expected colours can be read off by hand.
 */
#include "image/quarrin/features/feature_detector.h"

#include <cmath>
#include <random>
#include <string>

#include "gtest/gtest.h"
#include "image/quarrin/features/color.h"
#include "image/quarrin/features/detector.h"
#include "image/quarrin/features/local_affine.h"
#include "image/quarrin/features/settings.h"
#include "image/quarrin/image/resize.h"

namespace quarrin {
namespace features {
namespace {

using image::ImageBuffer;

// Random Gaussian blobs: enough DoG structure at every scale.
ImageBuffer<uint8_t> Blobs(int rows, int cols, int planes, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<double> acc(rows * cols, 128);
  std::uniform_real_distribution<double> ux(0, cols), uy(0, rows), us(1.5, 6), ua(-90, 90);
  // One blob per 150 pixels, so a 120 x 140 picture gets 16800 / 150 = 112 of them.
  for (int b = 0; b < rows * cols / 150; ++b) {
    const double cx = ux(rng), cy = uy(rng), s = us(rng), a = ua(rng);
    // A blob is drawn only out to 4 sigma. There its weight is exp(-8), about 0.0003, so even an
    // amplitude of 90 loses no more than about 0.03 grey levels.
    for (int r = std::max(0, int(cy - 4 * s)); r < std::min(rows, int(cy + 4 * s) + 1); ++r)
      for (int c = std::max(0, int(cx - 4 * s)); c < std::min(cols, int(cx + 4 * s) + 1); ++c) {
        // Pixel centres lie at half-integers, the same convention as ellipse_x and ellipse_y.
        const double dx = c + 0.5 - cx, dy = r + 0.5 - cy;
        acc[r * cols + c] += a * std::exp(-(dx * dx + dy * dy) / (2 * s * s));
      }
  }
  ImageBuffer<uint8_t> img(rows, cols, planes);
  // Each plane is 13 levels brighter than the one before, so that mixed-up channels would show:
  // 100 becomes 100, 113, 126. The sum is clamped because overlapping blobs can leave the byte
  // range.
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      for (int p = 0; p < planes; ++p)
        img(r, c, p) = static_cast<uint8_t>(std::clamp(std::lround(acc[r * cols + c]) + 13 * p, 0L, 255L));
  return img;
}

// Binary PPM: a text header with the width before the height, then three bytes per pixel without
// row padding. The modulo repeats the single plane of a grey image three times.
std::string Ppm(const ImageBuffer<uint8_t>& img) {
  std::string s = "P6\n" + std::to_string(img.Cols()) + " " + std::to_string(img.Rows()) + "\n255\n";
  for (int r = 0; r < img.Rows(); ++r)
    for (int c = 0; c < img.Cols(); ++c)
      for (int p = 0; p < 3; ++p) s.push_back(static_cast<char>(img(r, c, p % img.Planes())));
  return s;
}

// Starts from the defaults because the tests rely on their limits, such as 1000 bytes and 10 x 10
// pixels.
ComputeFeaturesSettings Settings(const std::string& detectors) {
  ComputeFeaturesSettings s;
  SetComputeFeaturesDefaultSettings(&s);
  s.set_detectors(detectors);
  return s;
}

TEST(FeatureDetectorTest, DefaultsNameNoRegisteredDetector) {
  FeatureDetector detector;
  FeatureSet fs;
  // The picture is large enough for the default limits, so the refusal comes from the unregistered
  // detector name.
  EXPECT_FALSE(detector.Detect(Ppm(Blobs(120, 120, 3, 1)), &fs));
  EXPECT_EQ(fs.detections_size(), 0);
  EXPECT_FALSE(IsRegisteredDetector("Brundle"));
}

TEST(FeatureDetectorTest, RefusesBytesAndSizesOutsideTheLimits) {
  // Each row passes the checks that come before the one it is meant to fail. 999 bytes is one
  // short of the minimum; 9 x 2000 has enough pixels in total but too few rows; 90 x 100 has long
  // enough sides but only 9000 pixels. The double space in the messages comes from the "% i"
  // format, which puts a blank before a non-negative number.
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"999 bytes", std::string(999, 'x'), "Image too small. Only 999 bytes which is less than 1000."},
      {"undecodable", std::string(5000, 'x'), "Failed to decode image"},
      {"too few rows", Ppm(Blobs(9, 2000, 3, 2)),
       "Image is too small: 3 x  9 x 2000, total 18000. Limit is 10 x 10, total 10000"},
      {"too few pixels", Ppm(Blobs(90, 100, 3, 3)),
       "Image is too small: 3 x  90 x 100, total 9000. Limit is 10 x 10, total 10000"},
  };
  FeatureDetector detector(Settings("DoGSiftVersion1"));
  for (const Case& c : cases) {
    FeatureSet fs;
    // A leftover value shows that the output is cleared even when the input is refused.
    fs.set_docid("old");
    EXPECT_FALSE(detector.Detect(c.bytes, &fs)) << c.name;
    EXPECT_EQ(detector.diagnostics().error_text, c.error) << c.name;
    EXPECT_FALSE(fs.has_docid());
  }
  ComputeFeaturesSettings small = Settings("DoGSiftVersion1");
  small.set_image_max_bytes(2000);
  FeatureDetector limited(small);
  FeatureSet fs;
  // Takes 120 * 120 * 3 = 43200 bytes plus a 15-byte header, so it passes the minimum and can only
  // be refused by the maximum of 2000.
  const std::string big = Ppm(Blobs(120, 120, 3, 4));
  EXPECT_FALSE(limited.Detect(big, &fs));
  EXPECT_EQ(limited.diagnostics().error_text,
            "Image too large. Has " + std::to_string(big.size()) + " bytes which is more than 2000.");
}

TEST(FeatureDetectorTest, RunsEveryNamedDetectorAndTagsItsSets) {
  // The doubled comma checks that an empty name is skipped.
  FeatureDetector detector(Settings("DoGSiftVersion1,,DoGSiftVersion1Flat"));
  FeatureSet fs;
  ASSERT_TRUE(detector.Detect(Ppm(Blobs(120, 140, 3, 5)), &fs));
  // Two detectors with a MIN and a MAX set each. Sets with equal tags from different detectors are
  // not merged.
  ASSERT_EQ(fs.detections_size(), 4);
  const char* want[][2] = {{"DOGSIFT1_MIN", "DoGSiftVersion1"}, {"DOGSIFT1_MAX", "DoGSiftVersion1"},
                           {"DOGSIFT1_MIN", "DoGSiftVersion1Flat"}, {"DOGSIFT1_MAX", "DoGSiftVersion1Flat"}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(fs.detections(i).tag(), want[i][0]);
    EXPECT_EQ(fs.detections(i).detector(), want[i][1]);
  }
  EXPECT_GT(NumDetections(fs), 10);
  EXPECT_EQ(fs.image_info().image_size().height(), 120);
  EXPECT_EQ(fs.image_info().image_size().width(), 140);
  ASSERT_EQ(detector.diagnostics().detector_info.size(), 2u);
  EXPECT_EQ(detector.diagnostics().detector_info[1].detector, "DoGSiftVersion1Flat");
  EXPECT_GE(detector.diagnostics().detector_info[1].seconds, 0);
  // tag_info is filled only when a cap is set, so four entries also show that the defaults set
  // one.
  EXPECT_TRUE(detector.diagnostics().tag_info.size() == 4);
}

TEST(FeatureDetectorTest, DetectsOnADownscaledCopyAndMapsBack) {
  const ImageBuffer<uint8_t> input = Blobs(200, 200, 1, 6);
  ComputeFeaturesSettings s = Settings("DoGSiftVersion1");
  // 10000 out of 40000 pixels gives a factor of exactly 0.5, so the copy is 100 x 100 and mapping
  // back is a plain doubling.
  s.set_image_extraction_pixels(10000);
  // A cap would thin out this result but not the direct run below, and the two could no longer be
  // compared one by one.
  s.clear_max_detections_per_tag();
  FeatureDetector detector(s);
  FeatureSet fs;
  ASSERT_TRUE(detector.DetectFromImageBytes(input, &fs));
  EXPECT_EQ(detector.diagnostics().info_text, "Using target_scale 0.500000. Rescaled image size: 100 x 100.  ");

  // The same detector on the same 100 x 100 copy, by hand.
  ImageBuffer<uint8_t> small;
  image::ResizeImage(input, 100, 100, &small, false);
  FeatureSet direct;
  ASSERT_TRUE(Detect("DoGSiftVersion1", small.data(), 100, 100, small.PaddedCols(), 1, &direct));
  ASSERT_EQ(NumDetections(fs), NumDetections(direct));
  ASSERT_GT(NumDetections(fs), 0);
  for (int s2 = 0; s2 < 2; ++s2)
    for (int i = 0; i < fs.detections(s2).detection_size(); ++i) {
      const Ellipse& a = fs.detections(s2).detection(i).ellipse();
      const Ellipse& b = direct.detections(s2).detection(i).ellipse();
      EXPECT_FLOAT_EQ(a.ellipse_x(), 2 * b.ellipse_x());
      EXPECT_FLOAT_EQ(a.ellipse_y(), 2 * b.ellipse_y());
      // The frame has to grow with the position, as it describes the shape in the same pixel
      // units.
      EXPECT_FLOAT_EQ(a.affineframe().a11(), 2 * b.affineframe().a11());
    }
  EXPECT_EQ(fs.image_info().image_size().width(), 200);

  s.set_image_extraction_pixels(1000000);  // larger than the image: never enlarged
  FeatureDetector full(s);
  ASSERT_TRUE(full.DetectFromImageBytes(input, &fs));
  EXPECT_EQ(full.diagnostics().info_text, "");
}

TEST(FeatureDetectorTest, CapsEachTagAndReportsIt) {
  ComputeFeaturesSettings s = Settings("DoGSiftVersion1");
  s.set_max_detections_per_tag(10);
  FeatureDetector detector(s);
  FeatureSet fs;
  ASSERT_TRUE(detector.DetectFromImageBytes(Blobs(160, 160, 1, 7), &fs));
  const auto& tags = detector.diagnostics().tag_info;
  ASSERT_EQ(tags.size(), 2u);
  // Asserted first, because with 10 or fewer detections the cap would have nothing to remove and
  // the checks below would prove nothing.
  ASSERT_GT(tags[0].count, 10);
  EXPECT_EQ(fs.detections(0).detection_size(), 10);
  // Only the start of the text is compared, as the second tag may add a notice of its own.
  const std::string first = "Too many detections (" + std::to_string(tags[0].count) + " > 10) for tag 'DOGSIFT1_MIN' ";
  EXPECT_EQ(detector.diagnostics().error_text.substr(0, first.size()), first);
}

TEST(FeatureDetectorTest, RecordsColoursFromTheInput) {
  ComputeFeaturesSettings s = Settings("DoGSiftVersion1");
  s.set_record_colors(true);
  FeatureDetector detector(s);
  const ImageBuffer<uint8_t> rgb = Blobs(100, 110, 3, 8);
  FeatureSet fs;
  ASSERT_TRUE(detector.DetectFromImageBytes(rgb, &fs));
  ASSERT_GT(NumDetections(fs), 0);
  for (const DetectionSet& set : fs.detections())
    for (const LocalFeature& f : set.detection()) {
      // Rounding down gives the pixel that contains the position: x = 7.9 lies in column 7. The
      // expected colour packs an opaque alpha byte above the three planes in order.
      const int x = static_cast<int>(std::floor(GetDetectionX(f.ellipse())));
      const int y = static_cast<int>(std::floor(GetDetectionY(f.ellipse())));
      const uint32_t want = 0xFF000000u | rgb(y, x, 0) << 16 | rgb(y, x, 1) << 8 | rgb(y, x, 2);
      EXPECT_EQ(f.descriptor().argb(), want);
    }
}

TEST(SetColorsTest, ChannelCountsAndPositionsOutside) {
  // Two rows of two pixels with 4 bytes per pixel and 8 per row. Pixel (0, 1) starts at byte 4
  // with 5, 6, 7; pixel (1, 0) at byte 8 with 9; pixel (1, 1) at byte 12 with 13, or 0x0D.
  const uint8_t pixels[2 * 2 * 4] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  struct Case {
    int depth;
    float x, y;
    bool has;
    uint32_t argb;
  } cases[] = {
      {3, 1.5f, 0.5f, true, 0xFF050607u},  // pixel (0, 1) of a 4-byte pixel stride
      {1, 0.2f, 1.9f, true, 0xFF090909u},
      {2, 1.0f, 1.0f, true, 0xFF0D0D0Du},  // grey and alpha: the grey value
      {4, 0.5f, 0.5f, true, 0xFF010203u},  // more than three: the first three
      {3, 2.0f, 0.5f, false, 0},           // x == cols
      {3, -0.1f, 0.5f, false, 0},
      {3, NAN, 0.5f, false, 0},
  };
  for (const Case& c : cases) {
    FeatureSet fs;
    LocalFeature* f = fs.add_detections()->add_detection();
    f->mutable_ellipse()->set_ellipse_x(c.x);
    f->mutable_ellipse()->set_ellipse_y(c.y);
    // A stale colour is planted so that a position outside the image, or a NaN, has to remove it
    // and not just leave it alone.
    f->mutable_descriptor()->set_argb(0x12345678);
    SetColors(pixels, 2, 8, 2, 4, c.depth, 1, &fs);
    EXPECT_EQ(f->descriptor().has_argb(), c.has) << c.depth << " " << c.x;
    if (c.has) {
      EXPECT_EQ(f->descriptor().argb(), c.argb) << c.depth << " " << c.x;
    }
  }
}

TEST(FeatureDetectorTest, BadSettingsAndEmptyImagesDoNotAbort) {
  struct Case {
    const char* field;
    void (*set)(ComputeFeaturesSettings*);
  } cases[] = {
      {"image_max_pixels", [](ComputeFeaturesSettings* s) { s->set_image_max_pixels(0); }},
      {"image_extraction_pixels", [](ComputeFeaturesSettings* s) { s->set_image_extraction_pixels(-5); }},
      {"max_detections_per_tag", [](ComputeFeaturesSettings* s) { s->set_max_detections_per_tag(0); }},
  };
  for (const Case& c : cases) {
    ComputeFeaturesSettings s = Settings("DoGSiftVersion1");
    c.set(&s);
    FeatureDetector detector(s);
    FeatureSet fs;
    EXPECT_FALSE(detector.Detect(Ppm(Blobs(120, 120, 3, 9)), &fs)) << c.field;
    EXPECT_NE(detector.diagnostics().error_text.find(c.field), std::string::npos) << detector.diagnostics().error_text;
    // The second entry point must refuse by itself, since callers can reach it without going
    // through Detect.
    EXPECT_FALSE(detector.DetectFromImageBytes(Blobs(50, 50, 1, 9), &fs)) << c.field;
  }
  FeatureDetector detector(Settings("DoGSiftVersion1"));
  // DetectFromImageBytes applies no minimum size, so images with no or very few pixels succeed
  // with two empty sets. The plane counts 2 and 5 also exercise the general grey conversion.
  for (const ImageBuffer<uint8_t>& empty : {ImageBuffer<uint8_t>(), ImageBuffer<uint8_t>(0, 40, 3),
                                            ImageBuffer<uint8_t>(1, 1, 2), ImageBuffer<uint8_t>(3, 3, 5)}) {
    FeatureSet fs;
    ASSERT_TRUE(detector.DetectFromImageBytes(empty, &fs));
    EXPECT_EQ(fs.detections_size(), 2);
    EXPECT_EQ(NumDetections(fs), 0);
  }
}

TEST(FeatureDetectorTest, StopsWhenCancelled) {
  // Set before the call, so that not even the first detector runs and no sets are added.
  std::atomic<bool> cancelled{true};
  FeatureDetector detector(Settings("DoGSiftVersion1"));
  detector.set_cancel_flag(&cancelled);
  FeatureSet fs;
  EXPECT_FALSE(detector.DetectFromImageBytes(Blobs(60, 60, 1, 10), &fs));
  EXPECT_EQ(fs.detections_size(), 0);
}

}  // namespace
}  // namespace features
}  // namespace quarrin
