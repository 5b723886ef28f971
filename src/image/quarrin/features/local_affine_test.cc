/*
 * Pins down what the feature-record accessors promise, using small records built in memory and
 * exact or near-exact expected values. Small builders make ellipses, descriptors, tagged feature
 * sets and numbered features, and each test passes them through the library and reads the result
 * back through accessors or raw message fields. Bad record contents are expected to come back as
 * NaN or false, while caller mistakes are expected to end the process and are checked with death
 * tests. Output variables are often filled with marker values first, so that a stray write or a
 * missing one shows up. No state is shared between tests, so they can run in any order.
 */
#include "image/quarrin/features/local_affine.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // the old position fields

namespace quarrin {
namespace features {
namespace {

constexpr double kPi = 3.14159265358979323846;

TEST(DetectionPositionTest, CurrentAndOldConventions) {
  Ellipse e;
  EXPECT_TRUE(std::isnan(GetDetectionX(e)));
  EXPECT_TRUE(std::isnan(GetDetectionYForIntegerPixelCenters(e)));
  // Old fields count pixel centres as integers, so 3 reads as 3 + 0.5 = 3.5 from the corner and -1
  // reads as -0.5.
  e.set_obsolete_ellipse_x_for_integer_pixel_centers(3);
  e.set_obsolete_ellipse_y_for_integer_pixel_centers(-1);
  EXPECT_EQ(GetDetectionX(e), 3.5);
  EXPECT_EQ(GetDetectionXForIntegerPixelCenters(e), 3);
  EXPECT_EQ(GetDetectionY(e), -0.5);
  // Each setter must drop the old field of its own axis, or a record would carry two positions
  // that disagree. Here x is converted while y still holds its old form.
  SetDetectionX(7, &e);
  EXPECT_FALSE(e.has_obsolete_ellipse_x_for_integer_pixel_centers());
  EXPECT_EQ(e.ellipse_x(), 7);
  EXPECT_EQ(GetDetectionXForIntegerPixelCenters(e), 6.5);
  SetDetectionYFromIntegerPixelCenters(4, &e);
  EXPECT_FALSE(e.has_obsolete_ellipse_y_for_integer_pixel_centers());
  EXPECT_EQ(e.ellipse_y(), 4.5);
  EXPECT_TRUE(std::isnan(GetDetectionOrientation(e)));
  SetDetectionOrientation(1.25, &e);
  EXPECT_EQ(GetDetectionOrientation(e), 1.25);
}

// Records may come from outside: shapes that give no size read as NaN.
TEST(DetectionScaleTest, PrefersScaleThenEllipseThenFrame) {
  struct Case {
    const char* name;
    Ellipse e;
    double want;  // NaN: no size
  };
  // Builds an ellipse inside a single expression, so that each table row can set just the fields
  // it needs and leave the others absent.
  auto make = [](auto fill) {
    Ellipse e;
    fill(&e);
    return e;
  };
  const double nan = NAN;
  // For a/b/c with b = 0 the semi-axes are 1/sqrt(a) and 1/sqrt(c): 0.25 and 0.25 give 2, while 1
  // and 0.25 give 1 and 2, whose mean is 1.5. A negative a describes no ellipse, so that row has
  // no size.
  Case cases[] = {
      {"scale", make([](Ellipse* e) { e->set_scale(2); e->set_ellipse_a(100); }), 2},
      {"zero scale alone", make([](Ellipse* e) { e->set_scale(0); }), nan},
      {"abc", make([](Ellipse* e) { e->set_ellipse_a(0.25f); e->set_ellipse_b(0); e->set_ellipse_c(0.25f); }), 2},
      {"abc anisotropic",
       make([](Ellipse* e) { e->set_ellipse_a(1); e->set_ellipse_b(0); e->set_ellipse_c(0.25f); }), 1.5},
      {"abc not an ellipse",
       make([](Ellipse* e) { e->set_ellipse_a(-1); e->set_ellipse_b(0); e->set_ellipse_c(1); }), nan},
      {"abc incomplete, frame", make([](Ellipse* e) {
         // With b and c absent the a/b/c form is skipped rather than read with zeros, and the size
         // comes from the frame.
         e->set_ellipse_a(1);
         auto* f = e->mutable_affineframe();
         f->set_a11(3); f->set_a12(0); f->set_a21(0); f->set_a22(3);
       }), 3},
      {"rotated frame", make([](Ellipse* e) {
         // A quarter turn times 2: both diagonal entries are zero, so a size taken from the
         // diagonal alone would fail here.
         auto* f = e->mutable_affineframe();
         f->set_a11(0); f->set_a12(2); f->set_a21(-2); f->set_a22(0);
       }), 2},
      {"degenerate frame", make([](Ellipse* e) {
         // The determinant is 1 * 4 - 2 * 2 = 0, so the frame flattens the circle to a line and
         // gives no size.
         auto* f = e->mutable_affineframe();
         f->set_a11(1); f->set_a12(2); f->set_a21(2); f->set_a22(4);
       }), nan},
      {"empty frame group", make([](Ellipse* e) { e->mutable_affineframe(); }), nan},
      {"nothing", Ellipse(), nan},
  };
  for (const Case& c : cases) {
    const double got = GetDetectionScale(c.e);
    // NaN compares unequal even to itself, so these rows need isnan instead of a comparison with
    // the wanted value.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << c.name << " " << got;
    } else {
      EXPECT_NEAR(got, c.want, 1e-6) << c.name;
    }
  }
}

TEST(DetectionFrameTest, FromGroupOrScaleAndOrientationElseNaN) {
  Ellipse e;
  SetDetectionX(10, &e);
  SetDetectionY(20, &e);
  e.set_scale(2);
  // The frame built from scale s and angle t is [s cos t, s sin t; -s sin t, s cos t], so 2 at a
  // quarter turn gives [0, 2; -2, 0]. The angle is stored as a float, so the cosine is only close
  // to zero and is checked with a tolerance.
  e.set_orientation(static_cast<float>(kPi / 2));
  AffineFrame f = GetDetectionFrame(e);
  EXPECT_EQ(f.x, 10);
  EXPECT_EQ(f.y, 20);
  EXPECT_NEAR(f.a11, 0, 1e-6);
  EXPECT_FLOAT_EQ(f.a12, 2);
  EXPECT_FLOAT_EQ(f.a21, -2);
  EXPECT_NEAR(f.a22, 0, 1e-6);
  const AffineFrame g = GetDetectionFrameForIntegerPixelCenters(e);
  EXPECT_EQ(g.x, 9.5);
  EXPECT_EQ(g.y, 19.5);

  // Scale and orientation are still set, so this also shows that the group wins over them. Four
  // different values make a swap of a12 and a21 visible.
  auto* group = e.mutable_affineframe();
  group->set_a11(1);
  group->set_a21(2);
  group->set_a12(3);
  group->set_a22(4);
  f = GetDetectionFrame(e);
  EXPECT_EQ(f.a11, 1);
  EXPECT_EQ(f.a12, 3);
  EXPECT_EQ(f.a21, 2);
  EXPECT_EQ(f.a22, 4);

  // These would have no frame to give; they read as NaN instead of ending the process.
  Ellipse abc;
  abc.set_ellipse_a(1);
  abc.set_ellipse_b(0);
  abc.set_ellipse_c(1);
  Ellipse a_only;
  // Scale and orientation would be enough for a frame on their own, but the presence of a single
  // a/b/c field is expected to give NaN entries all the same.
  a_only.set_ellipse_a(1);
  a_only.set_scale(1);
  a_only.set_orientation(0);
  Ellipse scale_only;
  scale_only.set_scale(1);
  for (const Ellipse* x : {&abc, &a_only, &scale_only}) {
    const AffineFrame n = GetDetectionFrame(*x);
    EXPECT_TRUE(std::isnan(n.a11) && std::isnan(n.a12) && std::isnan(n.a21) && std::isnan(n.a22));
    // None of the three records has a position, so x is NaN independently of the matrix.
    EXPECT_TRUE(std::isnan(n.x));
  }
}

LocalFeature WithFloats(std::vector<float> v) {
  LocalFeature f;
  SetDescriptor(static_cast<int>(v.size()), v.data(), &f);
  return f;
}

// A `scale` of 0 means that the field is left unset; it must not reach SetDescriptorScale, which
// accepts only positive values.
LocalFeature WithUint8(std::vector<uint8_t> v, float scale = 0) {
  LocalFeature f;
  SetDescriptor(static_cast<int>(v.size()), v.data(), &f);
  if (scale > 0) SetDescriptorScale(scale, &f);
  return f;
}

LocalFeature WithInt8(std::vector<int8_t> v, float scale = 0) {
  LocalFeature f;
  SetDescriptor(static_cast<int>(v.size()), v.data(), &f);
  if (scale > 0) SetDescriptorScale(scale, &f);
  return f;
}

TEST(DescriptorTest, ByteTargetsScaleDownAndRoundHalfToEven) {
  // `u8` and `scale_u8` count only when `ok_u8` is true. The bytes times the reported scale give
  // back the descriptor's values up to rounding: 200 * 0.5 = 100 in the first row, and -128 *
  // 1/128 = -1 in the second.
  struct Case {
    const char* name;
    LocalFeature f;
    bool ok_u8;
    std::vector<int> u8;
    float scale_u8;
    bool ok_s8;
    std::vector<int> s8;
    float scale_s8;
  } cases[] = {
      {"u8 with scale", WithUint8({200, 100}, 0.5f), true, {200, 100}, 0.5f, true, {127, 64}, (200.0f / 127) * 0.5f},
      {"floats with negatives", WithFloats({-1, 0.5f}), false, {}, 0, true, {-128, 64}, 1.0f / 128},
      {"large floats", WithFloats({1000, 10}), true, {255, 3}, 1000.0f / 255, true, {127, 1}, 1000.0f / 127},
      {"small floats", WithFloats({3.4f, 0.6f}), true, {3, 1}, 1, true, {3, 1}, 1},
      {"halves to even", WithFloats({0.5f, 1.5f, 2.5f}), true, {0, 2, 2}, 1, true, {0, 2, 2}, 1},
      {"s8 with scale", WithInt8({-3, 4}, 2), false, {}, 0, true, {-3, 4}, 2},
      {"s8 non-negative", WithInt8({3, 4}), true, {3, 4}, 1, true, {3, 4}, 1},
      {"all zero floats", WithFloats({0, 0}), true, {0, 0}, 1, true, {0, 0}, 1},
      {"NaN float", WithFloats({NAN, 2}), true, {0, 2}, 1, true, {0, 2}, 1},
  };
  // For the first row the signed target must fit 200 into 127, so the elements are divided by
  // 200/127: 100 becomes 63.5, which rounds to the even 64, and the stored 0.5 is multiplied into
  // the reported scale. For {1000, 10} the unsigned divisor is 1000/255, about 3.92, so 10 becomes
  // 2.55 and rounds to 3. A NaN element is written as 0 and does not affect the scale.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = DescriptorSize(c.f);
    // 77 appears in none of the expected results, so a buffer still full of it proves that a
    // refused conversion wrote nothing.
    std::vector<uint8_t> u(n, 77);
    float su = -1;
    ASSERT_EQ(GetDescriptor(c.f, n, u.data(), &su), c.ok_u8);
    if (c.ok_u8) {
      EXPECT_EQ(std::vector<int>(u.begin(), u.end()), c.u8);
      EXPECT_FLOAT_EQ(su, c.scale_u8);
    } else {
      EXPECT_EQ(u, std::vector<uint8_t>(n, 77));  // untouched
    }
    // This overload sizes the vector itself, so it starts empty; the signed target is expected to
    // succeed in every row.
    std::vector<int8_t> s;
    float ss = -1;
    ASSERT_EQ(GetDescriptor(c.f, &s, &ss), c.ok_s8);
    EXPECT_EQ(std::vector<int>(s.begin(), s.end()), c.s8);
    EXPECT_FLOAT_EQ(ss, c.scale_s8);
  }
}

TEST(DescriptorTest, FloatTargetsFoldInTheStoredScale) {
  std::vector<float> f;
  float scale = -1;
  // The factor is already in the values (200 * 0.5 = 100), so the reported scale must be 1;
  // reporting 0.5 would make callers apply it twice.
  ASSERT_TRUE(GetDescriptor(WithUint8({200, 100}, 0.5f), &f, &scale));
  EXPECT_EQ(f, (std::vector<float>{100, 50}));
  EXPECT_EQ(scale, 1);
  std::vector<double> d;
  ASSERT_TRUE(GetDescriptor(WithInt8({-2, 6}, 0.25f), &d, nullptr));
  EXPECT_EQ(d, (std::vector<double>{-0.5, 1.5}));
  LocalFeature floats = WithFloats({1, 2});
  SetDescriptorScale(3, &floats);
  ASSERT_TRUE(GetDescriptor(floats, &d, nullptr));
  EXPECT_EQ(d, (std::vector<double>{3, 6}));
  // The stored scale of a float source is not reported for byte targets.
  std::string bytes;
  ASSERT_TRUE(GetDescriptor(floats, &bytes, &scale));
  EXPECT_EQ(bytes, std::string("\x01\x02", 2));
  EXPECT_EQ(scale, 1);
}

TEST(DescriptorTest, FormPrecedenceAndAbsence) {
  LocalFeature f;
  EXPECT_EQ(DescriptorSize(f), 0);
  float x;
  // The length 0 matches DescriptorSize here, so the refusal comes from the missing descriptor and
  // not from a length mismatch.
  EXPECT_FALSE(GetDescriptor(f, 0, &x, nullptr));  // no descriptor at all
  // A non-empty vector shows that failure neither clears nor resizes the output.
  std::vector<float> v{9};
  EXPECT_FALSE(GetDescriptor(f, &v, nullptr));
  EXPECT_EQ(v, std::vector<float>{9});

  // The forms are added from lowest to highest precedence. Each setter leaves the other fields in
  // place, so the size changes only because a higher form takes over.
  SetDescriptor(Int8String{1, 2, 3}, &f);
  EXPECT_EQ(DescriptorSize(f), 3);
  EXPECT_TRUE(HasDescriptorInt8(f));
  EXPECT_FALSE(HasDescriptorUint8(f));
  SetDescriptor(std::string("\x05\x06", 2), &f);
  EXPECT_EQ(DescriptorSize(f), 2);  // unsigned bytes now count
  const float three[] = {1, 2, 3};
  SetDescriptor(2, three, &f);
  SetDescriptor(3, three, &f);  // replaces, does not append
  EXPECT_EQ(DescriptorSize(f), 3);
  EXPECT_TRUE(HasDescriptorFloat(f));
  uint8_t out[2];
  // The two unsigned bytes are still stored and would fit, but the floats decide the size, and
  // there is no fallback to a lower form.
  EXPECT_FALSE(GetDescriptor(f, 2, out, nullptr));  // wrong length

  DetectionSet set;
  EXPECT_TRUE(AllHaveDescriptorUint8(set));
  *set.add_detection() = WithUint8({1});
  *set.add_detection() = WithUint8({2});
  EXPECT_TRUE(AllHaveDescriptorUint8(set));
  EXPECT_FALSE(AllHaveDescriptorFloat(set));
  *set.add_detection() = WithInt8({2});
  EXPECT_FALSE(AllHaveDescriptorUint8(set));
}

// EXPECT_DEATH runs the call in a child process and matches its error output, so these patterns
// depend on the text of the checked expressions: renaming `scale` or `data` in the library breaks
// them.
TEST(DescriptorDeathTest, CallerMistakesAreFatal) {
  LocalFeature f = WithUint8({1});
  EXPECT_DEATH(SetDescriptorScale(0, &f), "scale > 0.0");
  EXPECT_DEATH(GetDescriptor(f, 1, static_cast<float*>(nullptr), nullptr), "Check failed: data");
}

TEST(StrengthTest, AbsentReadsAsNaN) {
  LocalFeature f;
  EXPECT_TRUE(std::isnan(GetDetectionStrength(f)));
  EXPECT_TRUE(std::isnan(GetDescriptionStrength(f)));
  SetDetectionStrength(4.5f, &f);
  EXPECT_EQ(GetDetectionStrength(f), 4.5f);
  EXPECT_TRUE(std::isnan(GetDescriptionStrength(f)));
  SetDescriptionStrength(2, &f);
  EXPECT_EQ(GetDescriptionStrength(f), 2);
}

TEST(LocalizationErrorTest, LinearInScalePerDetector) {
  LocalFeature f;
  // A scale of 2 rather than 1 tells slope and offset apart: 2 * 0.31539 + 0.96706 = 1.59784,
  // whereas at scale 1 swapping the two constants would give the same sum.
  f.mutable_ellipse()->set_scale(2);
  EXPECT_NEAR(GetLocalizationError(f, "DoGSiftVersion1"), 0.71855, 1e-12);
  EXPECT_NEAR(GetLocalizationError(f, "Brundle500"), 2 * 0.31539 + 0.96706, 1e-12);
  EXPECT_EQ(GetLocalizationError(f, ""), 2);
  EXPECT_TRUE(std::isnan(GetLocalizationError(f, "NoSuchDetector")));
}

// The position of a tag in the list becomes the index of its set. Repeats are kept, which lets
// tests build malformed feature sets.
FeatureSet WithTags(std::vector<std::string> tags) {
  FeatureSet fs;
  fs.set_docid("doc");
  for (const std::string& t : tags) fs.add_detections()->set_tag(t);
  return fs;
}

TEST(DetectionSetTest, LookupAndPairingByTag) {
  const FeatureSet a = WithTags({"A", "B", "C"});
  const FeatureSet b = WithTags({"C", "A"});
  // The stale pair must be gone afterwards, since the output is replaced and not appended to. A is
  // at 0 and 1, C at 2 and 0, and B has no partner, so it yields no pair.
  std::vector<std::pair<int, int>> pairs{{9, 9}};
  ASSERT_TRUE(GetDetectionSetsFromSameDetector(a, b, &pairs));
  EXPECT_EQ(pairs, (std::vector<std::pair<int, int>>{{0, 1}, {2, 0}}));
  // Repeated tags come from a bad record, not from the caller.
  EXPECT_FALSE(GetDetectionSetsFromSameDetector(a, WithTags({"A", "A"}), &pairs));
  EXPECT_TRUE(pairs.empty());
  // B does not occur in `b` at all; a repeated tag is refused even when it could not take part in
  // a pair.
  EXPECT_FALSE(GetDetectionSetsFromSameDetector(WithTags({"B", "B"}), b, &pairs));

  EXPECT_EQ(GetDetectionSetIndexByTag(a, "C"), 2);
  EXPECT_EQ(GetDetectionSetIndexByTag(a, "Z"), -1);
  // Comparing addresses proves that the result refers to the set inside the message and is not a
  // copy.
  EXPECT_EQ(&GetDetectionSetByTag(a, "B"), &a.detections(1));
  EXPECT_DEATH(GetDetectionSetByTag(a, "Z"), "Tag Z not found in feature set.");

  FeatureSet c = WithTags({"A"});
  EXPECT_EQ(GetOrAddDetectionSetByTag("A", &c), c.mutable_detections(0));
  DetectionSet* added = GetOrAddDetectionSetByTag("N", &c);
  EXPECT_EQ(c.detections_size(), 2);
  EXPECT_EQ(added->tag(), "N");
}

TEST(RescaleTest, MovesAndResizesEveryShapeField) {
  LocalFeature f;
  Ellipse* e = f.mutable_ellipse();
  e->set_obsolete_ellipse_x_for_integer_pixel_centers(3);
  e->set_ellipse_y(4);
  e->set_scale(2);
  e->set_orientation(0.5f);
  e->set_ellipse_a(1);
  e->set_ellipse_b(1);
  e->set_ellipse_c(1);
  auto* af = e->mutable_affineframe();
  af->set_a11(1);
  af->set_a12(1);
  af->set_a21(1);
  af->set_a22(1);
  // Positions scale per axis after conversion to the corner convention: (3 + 0.5) * 2 = 7 and 4 *
  // 4 = 16. Scaling the old value 3 directly would give 6, half a pixel-centre shift off.
  ASSERT_TRUE(RescaleDetectedFeature(2, 4, &f));
  EXPECT_FALSE(e->has_obsolete_ellipse_x_for_integer_pixel_centers());
  EXPECT_EQ(e->ellipse_x(), 7);
  EXPECT_EQ(e->ellipse_y(), 16);
  // The size grows by the arithmetic mean of the factors: 2 * (2 + 4) / 2 = 6. A geometric mean
  // would give about 5.66.
  EXPECT_EQ(e->scale(), 6);
  EXPECT_EQ(e->orientation(), 0.5f);
  // The a/b/c terms multiply squared coordinates, so they shrink as the image grows: a by 2 * 2, b
  // by 2 * 4 and c by 4 * 4.
  EXPECT_EQ(e->ellipse_a(), 0.25f);
  EXPECT_EQ(e->ellipse_b(), 0.125f);
  EXPECT_EQ(e->ellipse_c(), 1.0f / 16);
  // The first matrix row holds x components and is multiplied by 2; the second holds y components
  // and is multiplied by 4.
  EXPECT_EQ(af->a11(), 2);
  EXPECT_EQ(af->a12(), 2);
  EXPECT_EQ(af->a21(), 4);
  EXPECT_EQ(af->a22(), 4);

  // An incomplete a/b/c form and frame stay as incomplete as they were.
  LocalFeature partial;
  partial.mutable_ellipse()->set_ellipse_a(4);
  partial.mutable_ellipse()->mutable_affineframe()->set_a11(1);
  ASSERT_TRUE(RescaleDetectedFeature(2, 2, &partial));
  EXPECT_EQ(partial.ellipse().ellipse_a(), 1);
  EXPECT_FALSE(partial.ellipse().has_ellipse_b());
  EXPECT_FALSE(partial.ellipse().affineframe().has_a22());
  EXPECT_EQ(partial.ellipse().scale(), 0);  // absent counts as 0, now present
  EXPECT_TRUE(partial.ellipse().has_scale());

  // Comparing serialized bytes covers every stored field and its presence, so a change made before
  // the scale was rejected would be caught.
  const LocalFeature before = f;
  EXPECT_FALSE(RescaleDetectedFeature(-1, 2, &f));
  EXPECT_FALSE(RescaleDetectedFeature(1, NAN, &f));
  EXPECT_EQ(f.SerializeAsString(), before.SerializeAsString());

  LocalFeature bare;
  EXPECT_TRUE(RescaleDetectedFeature(2, 2, &bare));
  // Rescaling must not create an empty ellipse in a feature that has none.
  EXPECT_FALSE(bare.has_ellipse());

  FeatureSet fs = WithTags({"A", "B"});
  fs.mutable_detections(1)->add_detection()->mutable_ellipse()->set_ellipse_x(1);
  ASSERT_TRUE(RescaleAllDetects(0.5, 0.5, &fs));
  EXPECT_EQ(fs.detections(1).detection(0).ellipse().ellipse_x(), 0.5f);
  EXPECT_FALSE(RescaleAllDetects(-0.5, 0.5, &fs));
}

// The cap's shuffle as written independently over std::minstd_rand0, the
// standard library's minimal-standard Lehmer generator.
std::vector<int> ReferenceCap(int count, int want) {
  std::vector<int> ids(count);
  for (int i = 0; i < count; ++i) ids[i] = i;
  // A set that is already small enough keeps its order, and no random number is drawn.
  if (count <= want) return ids;
  // The seed and the generator together fix which features survive, so a change to either in the
  // library fails the comparison.
  std::minstd_rand0 rng(42);
  for (int i = 0; i < want; ++i) {
    // Positions before i are settled, and k picks from the count - i ids that remain, so no id is
    // chosen twice. The divisor is at least 1 because i < want < count. For 10 -> 4 the first draw
    // is 42 * 16807 = 705894, which gives k = 4, so id 4 moves to the front.
    const uint32_t k = rng() % static_cast<uint32_t>(count - i);
    std::swap(ids[i], ids[i + k]);
  }
  ids.resize(want);
  return ids;
}

// Each feature's index records its starting position, so the survivors and their order can still
// be recognised after the shuffle.
DetectionSet Numbered(int count) {
  DetectionSet set;
  set.set_tag("T");
  for (int i = 0; i < count; ++i) set.add_detection()->set_index(i);
  return set;
}

std::vector<int> Indices(const DetectionSet& set) {
  std::vector<int> v;
  for (const LocalFeature& f : set.detection()) v.push_back(f.index());
  return v;
}

TEST(CapDetectionSetTest, KeepsTheSeededShuffleSubset) {
  struct Case {
    // The pairs cover a cap above the count, one equal to it, nearly the whole set and an empty
    // result.
    int count, want;
  } cases[] = {{3, 5}, {3, 3}, {10, 4}, {1000, 100}, {50, 49}, {7, 0}};
  for (const Case& c : cases) {
    DetectionSet set = Numbered(c.count);
    ASSERT_TRUE(CapDetectionSet(c.want, &set));
    EXPECT_EQ(Indices(set), ReferenceCap(c.count, c.want)) << c.count << " -> " << c.want;
    const std::vector<int> once = Indices(set);
    // The set now holds no more than `want` features, so a second cap must leave it alone instead
    // of shuffling again.
    ASSERT_TRUE(CapDetectionSet(c.want, &set));
    EXPECT_EQ(Indices(set), once);
  }
  DetectionSet set = Numbered(5);
  EXPECT_FALSE(CapDetectionSet(-1, &set));
  EXPECT_EQ(set.detection_size(), 5);
}

TEST(AddDetectionsTest, AppendsBySetTagAndFillsAMissingDetectorName) {
  FeatureSet source = WithTags({"A", "B"});
  source.mutable_detections(0)->set_detector("DoGSiftVersion1");
  source.mutable_detections(0)->add_detection()->set_index(1);
  source.mutable_detections(1)->set_detector("Other");
  source.mutable_detections(1)->add_detection()->set_index(2);
  // This set has no detector name, so the source's name should fill it in.
  FeatureSet target = WithTags({"B"});
  target.mutable_detections(0)->add_detection()->set_index(3);
  // Set A finds no match and is appended as set 1, although it comes first in the source. Set B
  // matches set 0, where its feature lands after the existing one, giving {3, 2}.
  AddDetections(source, &target);
  ASSERT_EQ(target.detections_size(), 2);
  EXPECT_EQ(target.detections(0).tag(), "B");
  EXPECT_EQ(target.detections(0).detector(), "Other");
  EXPECT_EQ(Indices(target.detections(0)), (std::vector<int>{3, 2}));
  EXPECT_EQ(target.detections(1).tag(), "A");
  EXPECT_EQ(target.detections(1).detector(), "DoGSiftVersion1");
  EXPECT_EQ(NumDetections(target), 3);
  // Source and target must be different messages, since the append would otherwise change the
  // lists it is reading.
  EXPECT_DEATH(AddDetections(source, &source), "target != &source");
}

// Logs the visiting order and also writes to each feature, which shows that the visitor is handed
// the stored records and not copies. It reports itself repeatable because one visit runs it once
// per feature.
class RecordOrder : public Callback1<LocalFeature*> {
 public:
  bool IsRepeatable() const override { return true; }
  void Run(LocalFeature* f) override {
    seen.push_back(f->index());
    f->set_depth(1);
  }
  std::vector<int> seen;
};

TEST(VisitFeaturesTest, VisitsSetsThenFeaturesInOrder) {
  FeatureSet fs = WithTags({"A", "B"});
  fs.mutable_detections(0)->add_detection()->set_index(5);
  fs.mutable_detections(0)->add_detection()->set_index(6);
  fs.mutable_detections(1)->add_detection()->set_index(7);
  // The visitor lives on the stack, so VisitFeatures must not delete it.
  RecordOrder visitor;
  VisitFeatures(&visitor, &fs);
  EXPECT_EQ(visitor.seen, (std::vector<int>{5, 6, 7}));
  // Checks the last feature of the last set, so the write has to have reached beyond the first
  // set.
  EXPECT_EQ(fs.detections(1).detection(0).depth(), 1);
}

// Models without a coordinate dimension report 0 instead of failing, and the sign is 1 even for
// the model whose name ends in NEG.
TEST(ImageModelTest, SignAndDimension) {
  struct Case {
    image::ImageInfo_ImageModel model;
    int dim;
  } cases[] = {{image::ImageInfo::PINHOLE_LINEAR_PIXELS, 2},
               {image::ImageInfo::PINHOLE_SPHERICAL, 3},
               {image::ImageInfo::MULTI_PART, 0},
               {image::ImageInfo::DEPRECATED_PINHOLE_ANGULAR_PIXELS_NEG, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(ImageDim(c.model), c.dim) << c.model;
    EXPECT_EQ(ImageSign(c.model), 1);
  }
}

}  // namespace
}  // namespace features
}  // namespace quarrin
