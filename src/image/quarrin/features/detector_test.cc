/*
 * Tests the detector registry and the four DoG and SIFT variants, almost wholly through the public
 * Detect call. The pictures are synthetic, so the right answer is known: one blob at a chosen
 * place and size, flat grey, or the seeded random pictures from Blobs. The later tests compare
 * serialized feature sets to show that results depend on channel 0 alone and do not change between
 * threads. The last one matches a picture against a warped copy and measures the matches with the
 * warp matrix itself.
 */
#include "image/quarrin/features/detector.h"

#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "image/quarrin/features/detector_dog_sift/detector_dog_sift.h"
#include "image/quarrin/features/local_affine.h"
#include "image/quarrin/matching/utils.h"
#include "opencv2/imgproc.hpp"

namespace quarrin {
namespace features {
namespace {

// Kept in the registry's byte-wise order, which the first test compares directly. TagsAndEmptySets
// also relies on the two version 1 names coming first.
const char* const kNames[] = {"DoGSiftVersion1", "DoGSiftVersion1Flat", "DoGSiftVersion2", "DoGSiftVersion2Flat"};

TEST(DetectorRegistryTest, HoldsTheFourDetectorsInNameOrder) {
  EXPECT_EQ(GetNumberOfDetectors(), 4);
  EXPECT_EQ(GetRegisteredDetectors(), std::vector<std::string>(std::begin(kNames), std::end(kNames)));
  const std::string all = "DoGSiftVersion1, DoGSiftVersion1Flat, DoGSiftVersion2, DoGSiftVersion2Flat, ";
  EXPECT_EQ(PrintRegisteredDetectorsToString(), all);
  EXPECT_TRUE(IsRegisteredDetector("DoGSiftVersion2"));
  EXPECT_EQ(GetDetector("Brundle"), nullptr);

  // Starts non-empty to show that failure appends to the message and success leaves it alone.
  std::string message = "before. ";
  EXPECT_TRUE(TestDetectorsRegistered({}, &message));
  EXPECT_TRUE(TestDetectorsRegistered({"DoGSiftVersion1"}, &message));
  EXPECT_EQ(message, "before. ");
  EXPECT_FALSE(TestDetectorsRegistered({"DoGSiftVersion1", "Nope"}, &message));
  EXPECT_EQ(message, "before. Detector Nope has not been registered. Perhaps you forgot to link it. "
                     "The registered detectors are : " + all);

  FeatureSet fs;
  // A field set beforehand reveals whether the unknown-name path clears or alters the caller's
  // features.
  fs.set_docid("kept");
  const uint8_t pixel = 0;
  EXPECT_FALSE(Detect("Nope", &pixel, 1, 1, 1, 1, &fs));
  EXPECT_EQ(fs.docid(), "kept");
  EXPECT_EQ(fs.detections_size(), 0);
}

TEST(DetectorRegistryDeathTest, RefusesDuplicatesAndReservedCharacters) {
  // The death statements run in a child process, so the registry seen by the other tests keeps its
  // four entries.
  EXPECT_DEATH(RegisterDetector("DoGSiftVersion1", DetectDoGSiftVersion1),
               "Detector with name = DoGSiftVersion1 is already registered");
  for (const char* name : {"a,b", "a:b", "a=b"}) {
    EXPECT_DEATH(RegisterDetector(name, DetectDoGSiftVersion1),
                 "Commas, colons and equal signs are reserved for separating detector names.");
  }
}

// A picture of random Gaussian blobs of several sizes on a mid-grey ground.
std::vector<uint8_t> Blobs(int rows, int cols, int count, unsigned seed) {
  std::mt19937 rng(seed);
  // Sums in double so that overlapping blobs add up without rounding or wrapping; only the final
  // copy narrows to bytes.
  std::vector<double> acc(rows * cols, 128);
  std::uniform_real_distribution<double> ux(0, cols), uy(0, rows), us(1.5, 7), ua(-90, 90);
  for (int b = 0; b < count; ++b) {
    const double cx = ux(rng), cy = uy(rng), s = us(rng), a = ua(rng);
    // Cut off at four sigma, where the Gaussian is exp(-8), about 0.0003. With the largest
    // amplitude of 90 that drops some 0.03 grey levels, too little to leave a visible edge.
    const int r0 = std::max(0, static_cast<int>(cy - 4 * s)), r1 = std::min(rows, static_cast<int>(cy + 4 * s) + 1);
    const int c0 = std::max(0, static_cast<int>(cx - 4 * s)), c1 = std::min(cols, static_cast<int>(cx + 4 * s) + 1);
    for (int r = r0; r < r1; ++r)
      for (int c = c0; c < c1; ++c) {
        const double dx = c + 0.5 - cx, dy = r + 0.5 - cy;
        acc[r * cols + c] += a * std::exp(-(dx * dx + dy * dy) / (2 * s * s));
      }
  }
  std::vector<uint8_t> out(rows * cols);
  // Overlaps can leave the byte range: 128 + 90 + 90 = 308 becomes 255. The limits are long
  // because std::clamp needs one common type and lround returns long.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(std::clamp(std::lround(acc[i]), 0L, 255L));
  return out;
}

TEST(DoGSiftTest, FindsABlobAtItsPositionAndScale) {
  const int size = 96;
  std::vector<uint8_t> img(size * size);
  for (int r = 0; r < size; ++r)
    for (int c = 0; c < size; ++c) {
      // Pixel centres lie at +0.5, as in the detector, so the expected position is 47.2, 50.7 with
      // no half-pixel shift.
      const double dx = c + 0.5 - 47.2, dy = r + 0.5 - 50.7;
      img[r * size + c] = static_cast<uint8_t>(std::lround(60 + 150 * std::exp(-(dx * dx + dy * dy) / (2 * 5.0 * 5.0))));
    }
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    FeatureSet fs;
    ASSERT_TRUE(Detect(name, img.data(), size, size, size, 1, &fs));
    ASSERT_EQ(fs.detections_size(), 2);
    // A bright blob is a DoG minimum.
    const DetectionSet& minima = fs.detections(0);
    EXPECT_EQ(fs.detections(1).detection_size(), 0);
    // At least one rather than exactly one, because the version 2 detectors may repeat a keypoint
    // with several orientations.
    ASSERT_GE(minima.detection_size(), 1);
    for (const LocalFeature& f : minima.detection()) {
      EXPECT_NEAR(GetDetectionX(f.ellipse()), 47.2, 0.5);
      EXPECT_NEAR(GetDetectionY(f.ellipse()), 50.7, 0.5);
      // A Gaussian blob of sigma 5 is expected at scale 5 * sqrt(2), about 7.07; the 15% tolerance
      // accepts roughly 6.01 to 8.13.
      EXPECT_NEAR(GetDetectionScale(f.ellipse()), 5.0 * std::sqrt(2.0), 0.15 * 5.0 * std::sqrt(2.0));
      EXPECT_EQ(f.descriptor().descriptor_uint8().size(), 128u);
      EXPECT_TRUE(f.descriptor().has_descriptor_scale());
      EXPECT_TRUE(f.descriptor().has_description_strength());
      // The strength keeps its sign. A minimum is negative and must pass the threshold of 2.0
      // strictly, hence below -2.
      EXPECT_LT(GetDetectionStrength(f), -2.0);
      EXPECT_TRUE(f.ellipse().has_affineframe());
      EXPECT_TRUE(f.IsInitialized());
    }
  }
}

// The cases take different ways to an empty result: a flat picture that is searched in vain, one
// with 15 rows where an octave needs 16, and sizes or a null pointer that return before any
// search. The two tagged sets must be there each time.
TEST(DoGSiftTest, TagsAndEmptySets) {
  struct Case {
    int rows, cols;
    bool null_data;
  } cases[] = {{100, 100, false}, {15, 200, false}, {0, 0, false}, {10, 10, true}, {1, 1, false}, {-3, 5, false}};
  // Holds 40000 bytes, enough for the largest cases, 100x100 and 15x200.
  std::vector<uint8_t> flat(200 * 200, 77);
  for (const Case& c : cases) {
    for (int v = 0; v < 4; ++v) {
      FeatureSet fs;
      ASSERT_TRUE(Detect(kNames[v], c.null_data ? nullptr : flat.data(), c.rows, c.cols, std::max(c.cols, 1), 1, &fs));
      ASSERT_EQ(fs.detections_size(), 2);
      const std::string prefix = v < 2 ? "DOGSIFT1" : "DOGSIFT2";
      EXPECT_EQ(fs.detections(0).tag(), prefix + "_MIN");
      EXPECT_EQ(fs.detections(1).tag(), prefix + "_MAX");
      EXPECT_FALSE(fs.detections(0).has_detector());
      EXPECT_EQ(NumDetections(fs), 0) << c.rows << "x" << c.cols;
    }
  }
  // A second call appends, leaving MIN, MAX, MIN, MAX.
  const std::vector<uint8_t> blobs = Blobs(64, 64, 30, 5);
  FeatureSet fs;
  fs.set_docid("doc");
  ASSERT_TRUE(Detect("DoGSiftVersion1", blobs.data(), 64, 64, 64, 1, &fs));
  ASSERT_TRUE(Detect("DoGSiftVersion1", blobs.data(), 64, 64, 64, 1, &fs));
  ASSERT_EQ(fs.detections_size(), 4);
  EXPECT_EQ(fs.detections(2).tag(), "DOGSIFT1_MIN");
  EXPECT_EQ(fs.detections(3).tag(), "DOGSIFT1_MAX");
  EXPECT_EQ(fs.docid(), "doc");
  // Equal bytes show that the second run was not influenced by the sets the first had left in the
  // same object.
  EXPECT_EQ(fs.detections(0).SerializeAsString(), fs.detections(2).SerializeAsString());
}

TEST(DoGSiftTest, ReadsOnlyTheFirstChannelAndKeepsStrongResponses) {
  const int rows = 80, cols = 90;
  const std::vector<uint8_t> red = Blobs(rows, cols, 60, 9);
  std::vector<uint8_t> rgb1(rows * cols * 3), rgb2(rows * cols * 3);
  std::mt19937 rng(1);
  for (int i = 0; i < rows * cols; ++i) {
    // Both pictures share the red plane. The other two planes are constant in one and noise in the
    // other, so reading any of them would make the results differ.
    rgb1[3 * i] = rgb2[3 * i] = red[i];
    rgb1[3 * i + 1] = 10;
    rgb1[3 * i + 2] = 200;
    rgb2[3 * i + 1] = rng() % 256;
    rgb2[3 * i + 2] = rng() % 256;
  }
  FeatureSet a, b;
  ASSERT_TRUE(Detect("DoGSiftVersion2", rgb1.data(), rows, cols, cols * 3, 3, &a));
  ASSERT_TRUE(Detect("DoGSiftVersion2", rgb2.data(), rows, cols, cols * 3, 3, &b));
  // Without this, two empty results would pass the comparison below.
  ASSERT_GT(NumDetections(a), 10);
  EXPECT_EQ(a.SerializePartialAsString(), b.SerializePartialAsString());
  // Minima are negative and maxima positive, so the threshold is checked on the absolute value.
  for (const DetectionSet& set : a.detections())
    for (const LocalFeature& f : set.detection()) EXPECT_GT(std::fabs(GetDetectionStrength(f)), 2.0);
}

// The calibration runs detectors on several worker threads at once.
TEST(DoGSiftTest, RunsConcurrentlyWithTheSameResults) {
  const std::vector<uint8_t> img = Blobs(120, 150, 150, 31);
  FeatureSet want;
  ASSERT_TRUE(Detect("DoGSiftVersion2", img.data(), 120, 150, 150, 1, &want));
  // One result per thread; the pixels are shared but only read.
  std::vector<FeatureSet> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int rep = 0; rep < 2; ++rep) {
        // Detect appends, so without clearing, the second repetition would leave four sets and
        // differ from the wanted two.
        got[t].Clear();
        Detect("DoGSiftVersion2", img.data(), 120, 150, 150, 1, &got[t]);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const FeatureSet& g : got) EXPECT_EQ(g.SerializePartialAsString(), want.SerializePartialAsString());
}

// Matches features of an image and of a copy rotated by 30 degrees and scaled
// by 0.7 (warped by OpenCV), and checks the matches against the known map.
TEST(DoGSiftTest, MatchesAgreeWithAKnownSimilarity) {
  const int rows = 240, cols = 320;
  const std::vector<uint8_t> src = Blobs(rows, cols, 400, 21);
  const double angle = 30.0, scale = 0.7;
  const cv::Point2f centre(cols / 2.0f, rows / 2.0f);
  // OpenCV's pixel centres sit on integers; ours on +0.5.
  cv::Mat m = cv::getRotationMatrix2D(centre, angle, scale);
  cv::Mat warped;
  // By default warpAffine takes the matrix as the map from source to destination, so the same m
  // predicts positions below. The border value 128 equals the ground of Blobs, which avoids a
  // strong outline around the rotated picture.
  cv::warpAffine(cv::Mat(rows, cols, CV_8UC1, const_cast<uint8_t*>(src.data())), warped, m, cv::Size(cols, rows),
                 cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(128));
  FeatureSet f1, f2;
  ASSERT_TRUE(Detect("DoGSiftVersion1", src.data(), rows, cols, cols, 1, &f1));
  // OpenCV may pad its rows, so the stride comes from the matrix and not from the column count.
  ASSERT_TRUE(Detect("DoGSiftVersion1", warped.data, rows, cols, static_cast<int>(warped.step), 1, &f2));

  int total = 0, inliers = 0;
  // Minima are matched only with minima and maxima only with maxima, as a blob keeps its polarity
  // under the warp.
  for (int s = 0; s < 2; ++s) {
    const DetectionSet& a = f1.detections(s);
    const DetectionSet& b = f2.detections(s);
    std::vector<std::vector<float>> da(a.detection_size()), db(b.detection_size());
    for (int i = 0; i < a.detection_size(); ++i) ASSERT_TRUE(GetDescriptor(a.detection(i), &da[i], nullptr));
    for (int j = 0; j < b.detection_size(); ++j) ASSERT_TRUE(GetDescriptor(b.detection(j), &db[j], nullptr));
    std::vector<matching::PutativeMatch> matches;
    for (int i = 0; i < a.detection_size(); ++i) {
      // The two nearest neighbours, for the ratio test.
      float best = INFINITY, second = INFINITY;
      int bi = -1, si = -1;
      for (int j = 0; j < b.detection_size(); ++j) {
        float d = 0;
        for (int k = 0; k < 128; ++k) d += (da[i][k] - db[j][k]) * (da[i][k] - db[j][k]);
        if (d < best) {
          // The old best must move to second before it is overwritten. Squared distances 9, 4, 6
          // give best 9, then best 4 with second 9, then second 6.
          second = best, si = bi;
          best = d, bi = j;
        } else if (d < second) {
          second = d, si = j;
        }
      }
      // Fewer than two features on the other side leave no second neighbour, so there is no ratio
      // to test.
      if (si < 0) continue;
      // Both neighbours go in under the same first index so that the ratio can be formed. The
      // roots matter: 0.8 between distances would be 0.64 between squares.
      matches.emplace_back(i, bi, std::sqrt(best));
      matches.emplace_back(i, si, std::sqrt(second));
    }
    matching::ApplyLoweThreshold(0.8, &matches);
    matching::Disambiguate(&matches);
    for (const auto& mt : matches) {
      // Moves to OpenCV's pixel centres before applying m; the + 0.5 below moves back. The
      // top-left pixel's centre is 0.5 here and 0 there.
      const double x1 = GetDetectionX(a.detection(mt.one).ellipse()) - 0.5;
      const double y1 = GetDetectionY(a.detection(mt.one).ellipse()) - 0.5;
      const double px = m.at<double>(0, 0) * x1 + m.at<double>(0, 1) * y1 + m.at<double>(0, 2) + 0.5;
      const double py = m.at<double>(1, 0) * x1 + m.at<double>(1, 1) * y1 + m.at<double>(1, 2) + 0.5;
      const double err = std::hypot(px - GetDetectionX(b.detection(mt.two).ellipse()),
                                    py - GetDetectionY(b.detection(mt.two).ellipse()));
      ++total;
      if (err < 3.0) ++inliers;
    }
  }
  // With no matches the fraction is 0, not a division by zero, and the checks below fail normally.
  const double fraction = total ? static_cast<double>(inliers) / total : 0;
  std::printf("rotated-and-scaled pair: %d matches, %d agree with the similarity (%.1f%%)\n", total, inliers,
              100 * fraction);
  // A minimum count gives the fraction weight, since a single correct match would already score
  // 100%.
  EXPECT_GE(total, 40);
  EXPECT_GE(fraction, 0.8);
}

}  // namespace
}  // namespace features
}  // namespace quarrin
