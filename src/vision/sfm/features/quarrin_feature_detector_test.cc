/*
 * Tests the detector wrapper in stages: serialized options are parsed over the defaults, options
 * are read back through the detector's settings, and a synthetic picture is detected and the
 * resulting set's name checked. Blobs draws the picture and Ppm encodes the same pixels, so
 * detection on encoded bytes can be compared with detection on a decoded buffer. Further cases
 * check that a failed detection leaves the output set unnamed.
 */
#include "vision/sfm/features/quarrin_feature_detector.h"

#include <algorithm>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "vision/sfm/features/corlis_config.h"
#include "vision/sfm/features/quarrin_feature_detector_options.pb.h"

namespace vision {
namespace sfm {
namespace features {
namespace {

using Options = QuarrinFeatureDetector::Options;

TEST(QuarrinFeatureDetectorOptionsTest, AbsentFieldsTakeTheDefaults) {
  // `bytes` is the input and the later fields are the expected values; the two image limits are
  // not in the table but chosen by row name in the loop, so renaming the "all" row changes what
  // they are compared with.
  struct Case {
    const char* name;
    std::string bytes;
    std::string detectors;
    bool record_colors;
    int max_detections;
  };
  QuarrinFeatureDetectorOptionsProto only_cap;
  only_cap.set_max_detections_per_detector(5000);
  QuarrinFeatureDetectorOptionsProto all;
  all.set_detectors("DoGSiftVersion1");
  all.set_record_colors(false);
  all.set_max_detections_per_detector(7);
  all.set_max_image_pixels(8);
  all.set_max_image_bytes(9);
  const Case cases[] = {
      {"empty", "", "Brundle10", true, 50000},
      {"cap only", only_cap.SerializeAsString(), "Brundle10", true, 5000},
      {"all", all.SerializeAsString(), "DoGSiftVersion1", false, 7},
  };
  for (const Case& c : cases) {
    Options options;
    options.max_image_pixels = 1;  // overwritten: absent fields become defaults
    // The message has no field for this value, so 77 has to survive even the parse of empty bytes.
    options.min_image_pixels = 77;
    ASSERT_TRUE(options.InitFromString(c.bytes)) << c.name;
    EXPECT_EQ(options.detectors, c.detectors) << c.name;
    EXPECT_EQ(options.record_colors, c.record_colors) << c.name;
    EXPECT_EQ(options.max_detections_per_detector, c.max_detections) << c.name;
    EXPECT_EQ(options.max_image_pixels, std::string(c.name) == "all" ? 8 : 100000000) << c.name;
    EXPECT_EQ(options.max_image_bytes, std::string(c.name) == "all" ? 9 : 100000000) << c.name;
    EXPECT_EQ(options.min_image_pixels, 77) << "not part of the message";
  }

  Options untouched;
  untouched.detectors = "kept";
  // Each 0xFF byte has the varint continuation bit set, so the first tag never ends and the parse
  // fails.
  EXPECT_FALSE(untouched.InitFromString("\xff\xff\xff"));
  EXPECT_EQ(untouched.detectors, "kept");
}

TEST(QuarrinFeatureDetectorTest, OptionsBecomeTheSettings) {
  Options options;
  QuarrinFeatureDetector defaults(options);
  EXPECT_EQ(defaults.settings().detectors(), "Brundle10");
  EXPECT_EQ(defaults.settings().max_detections_per_tag(), 50000);
  EXPECT_EQ(defaults.settings().image_max_pixels(), 100000000);
  EXPECT_EQ(defaults.settings().image_min_pixels(), 10000) << "the settings' own minimum stays";
  options.min_image_pixels = 400;
  QuarrinFeatureDetector with_min(options);
  EXPECT_EQ(with_min.settings().image_min_pixels(), 400);
}

// Sums Gaussian spots, bright and dark, on a mid-grey ground; the fixed seed makes repeated calls
// draw the same picture. A 160 x 200 image gets 32000 / 150 = 213 spots.
quarrin::image::ImageBuffer<uint8_t> Blobs(int rows, int cols) {
  std::mt19937 rng(5);
  std::vector<double> acc(rows * cols, 128);
  std::uniform_real_distribution<double> ux(0, cols), uy(0, rows), us(1.5, 6), ua(-90, 90);
  for (int b = 0; b < rows * cols / 150; ++b) {
    const double cx = ux(rng), cy = uy(rng), s = us(rng), a = ua(rng);
    // Beyond 4 sigma along an axis a spot adds at most 90 * exp(-8), about 0.03 grey levels, so
    // the loops stop there; max and min keep the window inside the image.
    for (int r = std::max(0, int(cy - 4 * s)); r < std::min(rows, int(cy + 4 * s) + 1); ++r) {
      for (int c = std::max(0, int(cx - 4 * s)); c < std::min(cols, int(cx + 4 * s) + 1); ++c) {
        const double dx = c + 0.5 - cx, dy = r + 0.5 - cy;
        acc[r * cols + c] += a * std::exp(-(dx * dx + dy * dy) / (2 * s * s));
      }
    }
  }
  quarrin::image::ImageBuffer<uint8_t> img(rows, cols, 1);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      // Overlapping spots can push a sum outside 0..255, and the cast to 8 bits would wrap without
      // the clamp; `0L` and `255L` match the long that lround returns.
      img(r, c, 0) = static_cast<uint8_t>(std::clamp(std::lround(acc[r * cols + c]), 0L, 255L));
    }
  }
  return img;
}

// A grey PPM of the image.
std::string Ppm(const quarrin::image::ImageBuffer<uint8_t>& img) {
  std::string s = "P6\n" + std::to_string(img.Cols()) + " " + std::to_string(img.Rows()) + "\n255\n";
  for (int r = 0; r < img.Rows(); ++r) {
    // PPM stores three samples per pixel, so the grey value is written three times.
    for (int c = 0; c < img.Cols(); ++c) s.append(3, static_cast<char>(img(r, c, 0)));
  }
  return s;
}

TEST(QuarrinFeatureDetectorTest, NamesTheSetAfterTheImage) {
  Options options;
  options.detectors = "DoGSiftVersion1";
  QuarrinFeatureDetector detector(options);
  const quarrin::image::ImageBuffer<uint8_t> image = Blobs(160, 200);

  quarrin::features::FeatureSet encoded, decoded;
  ASSERT_TRUE(detector.Detect("frame_7", Ppm(image), &encoded));
  EXPECT_EQ(encoded.docid(), "frame_7");
  EXPECT_EQ(encoded.image_info().image_model(), quarrin::image::ImageInfo::PINHOLE_LINEAR_PIXELS);
  EXPECT_GT(encoded.detections_size(), 0);

  ASSERT_TRUE(detector.DetectFromImageBytes("frame_8", image, &decoded));
  EXPECT_EQ(decoded.docid(), "frame_8");
  // Both routes see the same pixels, so the counts must agree.
  EXPECT_EQ(decoded.detections_size(), encoded.detections_size());
}

TEST(QuarrinFeatureDetectorTest, FailedDetectionLeavesTheNameUnset) {
  QuarrinFeatureDetector detector(Options{});  // "Brundle10" is not a registered detector
  quarrin::features::FeatureSet features;
  EXPECT_FALSE(detector.Detect("frame_9", Ppm(Blobs(160, 200)), &features));
  EXPECT_FALSE(features.has_docid());
  EXPECT_FALSE(features.has_image_info());
  Options options;
  options.detectors = "DoGSiftVersion1";
  QuarrinFeatureDetector real(options);
  // The detector name is the one that works in the test above, so here the bytes, which are no
  // image, cause the failure.
  EXPECT_FALSE(real.Detect("garbage", std::string(5000, 'x'), &features));
  EXPECT_FALSE(features.has_docid());
}

TEST(CorlisConfigTest, EveryNamedEntryIsFound) {
  // The stand-in table holds empty files; what matters is that the look-up
  // by name finds all three.
  EXPECT_EQ(GetCorlisDetectorConfig(), "");
  EXPECT_EQ(GetCorlisCompactIndexConfig(), "");
  EXPECT_EQ(GetCorlisCompactMatcherConfig(), "");
}

}  // namespace
}  // namespace features
}  // namespace sfm
}  // namespace vision
