// Wire form of the feature, image and match records. Expected bytes are
// written out by hand from the protobuf encoding rules; `protoc --decode_raw`
// (an independent decoder) confirms the field numbers and wire types,
// groups included.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "gtest/gtest.h"
#include "image/quarrin/features/detection.pb.h"
#include "image/quarrin/features/local_affine.pb.h"
#include "image/quarrin/features/settings.pb.h"
#include "image/quarrin/image/info.pb.h"
#include "image/quarrin/matching/twoview_matchset.pb.h"

// The old position fields are deprecated for writers; these tests write them
// on purpose to prove old records still round-trip.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace quarrin {
namespace {

// Takes ints so that byte values above 0x7F can be listed without a narrowing error; the cast
// keeps the low eight bits. Zero bytes are stored like the others because push_back does not stop
// at them.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// Runs protoc --decode_raw on the bytes and returns what it prints.
std::string DecodeRaw(const std::string& bytes) {
  const char* protoc = std::getenv("LATHE_PROTOC");
  const std::string tool = protoc ? protoc : "protoc";
  // mkstemp replaces the X characters in place, so this must be a writable array; path then holds
  // the real name used below.
  char path[] = "/tmp/quarrin_wire_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "wb");
  fwrite(bytes.data(), 1, bytes.size(), f);
  // Closing flushes the buffered bytes and releases fd, so the decoder started next reads the
  // complete record.
  fclose(f);
  const std::string cmd = "'" + tool + "' --decode_raw < " + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the tool and returns its exit status, so the file can be removed afterwards;
  // a failed popen becomes -1 and fails the check below.
  const int status = p ? pclose(p) : -1;
  std::remove(path);
  EXPECT_EQ(status, 0) << cmd;
  return out;
}

TEST(FeatureMessagesTest, AffineFrameIsAGroupWithColumnMajorNumbers) {
  features::Ellipse e;
  e.mutable_affineframe()->set_a11(2);
  e.mutable_affineframe()->set_a21(0);
  e.mutable_affineframe()->set_a12(0);
  e.mutable_affineframe()->set_a22(2);
  // A tag is field number * 8 + wire type, so 0x5B is 11 * 8 + 3, the start of group 11, and 0x5C
  // (type 4) ends it. Between them 0x65 is field 12 as a 32-bit value, and 2.0f, 0x40000000, is
  // stored low byte first. The zeros are written because they were set explicitly.
  const std::string want = Bytes({0x5B, 0x65, 0, 0, 0, 0x40, 0x6D, 0, 0, 0, 0, 0x75, 0, 0, 0, 0,
                                  0x7D, 0, 0, 0, 0x40, 0x5C});
  const std::string got = e.SerializeAsString();
  EXPECT_EQ(got, want);
  EXPECT_EQ(DecodeRaw(got),
            "11 {\n  12: 0x40000000\n  13: 0x00000000\n  14: 0x00000000\n  15: 0x40000000\n}\n");
  features::Ellipse back;
  ASSERT_TRUE(back.ParseFromString(got));
  EXPECT_EQ(back.affineframe().a11(), 2);
  EXPECT_EQ(back.affineframe().a22(), 2);
  EXPECT_EQ(back.SerializeAsString(), want);
}

// 0x5A is field 11 with wire type 2, not the group start 0x5B, so the parser must set it aside
// rather than fail or fill the frame. 0x8D 0x01 is the two-byte varint 141 = 17 * 8 + 5, field 17
// as a 32-bit value.
TEST(FeatureMessagesTest, FieldElevenWithAnotherWireTypeIsKeptUnknown) {
  // Field 11 length-delimited, then ellipse_x = 1.
  const std::string in = Bytes({0x5A, 0x02, 0x01, 0x02, 0x8D, 0x01, 0, 0, 0x80, 0x3F});
  features::Ellipse e;
  ASSERT_TRUE(e.ParseFromString(in));
  EXPECT_FALSE(e.has_affineframe());
  EXPECT_EQ(e.ellipse_x(), 1.0f);
  // Known fields first, the kept unknown field after them.
  EXPECT_EQ(e.SerializeAsString(), Bytes({0x8D, 0x01, 0, 0, 0x80, 0x3F, 0x5A, 0x02, 0x01, 0x02}));
}

// IsInitialized descends into nested messages, so a frame lacking its other numbers makes the
// Ellipse, and the LocalFeature holding it, incomplete.
TEST(FeatureMessagesTest, RequiredFieldsDecideInitialization) {
  features::Ellipse partial_frame;
  partial_frame.mutable_affineframe()->set_a11(1);
  EXPECT_FALSE(partial_frame.IsInitialized());
  features::LocalFeature holding;
  *holding.mutable_ellipse() = partial_frame;
  EXPECT_FALSE(holding.IsInitialized());
  features::LocalFeature no_ellipse;
  EXPECT_FALSE(no_ellipse.IsInitialized());
  features::Ellipse projective;
  projective.mutable_projective_frame()->set_mux(1);
  EXPECT_FALSE(projective.IsInitialized());

  struct Case {
    google::protobuf::Message* msg;
    std::string bytes;
  };
  features::DetectionSet set;
  features::FeatureSet fs;
  Case cases[] = {
      {&set, Bytes({0x32, 0x01, 'd'})},  // detector, no tag
      {&fs, Bytes({0x50, 0x07})},        // timestamp, no docid
  };
  for (Case& c : cases) {
    // ParseFromString fails on a missing required field, while the Partial calls skip that check
    // and keep what was read. Parsing clears the message first, so the second attempt does not
    // build on the first.
    EXPECT_FALSE(c.msg->ParseFromString(c.bytes)) << c.msg->GetTypeName();
    EXPECT_TRUE(c.msg->ParsePartialFromString(c.bytes)) << c.msg->GetTypeName();
    EXPECT_EQ(c.msg->SerializePartialAsString(), c.bytes);
  }
}

TEST(FeatureMessagesTest, DescriptorRepeatedFieldsAreUnpackedButAcceptPacked) {
  features::Descriptor d;
  d.add_descriptor_float(1);
  d.add_descriptor_float(2);
  d.add_descriptor_float(-0.5);
  // 0x25 is field 4 as a 32-bit value, repeated before each float. The packed input further down
  // uses 0x22, the same field with wire type 2, and one length of 12 for three floats; writing it
  // back gives the unpacked form.
  const std::string want = Bytes({0x25, 0, 0, 0x80, 0x3F, 0x25, 0, 0, 0, 0x40, 0x25, 0, 0, 0, 0xBF});
  EXPECT_EQ(d.SerializeAsString(), want);
  features::Descriptor packed;
  ASSERT_TRUE(packed.ParseFromString(
      Bytes({0x22, 12, 0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 0, 0, 0, 0xBF})));
  EXPECT_EQ(packed.SerializeAsString(), want);

  features::Descriptor tags;
  tags.add_tag19(-1);
  tags.add_tag19(3);
  // A negative int is sign-extended to 64 bits before varint coding, so -1 takes ten bytes after
  // the tag 0x98 0x01 (152 = 19 * 8), while 3 takes one.
  const std::string tag_bytes = Bytes({0x98, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                       0x01, 0x98, 0x01, 0x03});
  EXPECT_EQ(tags.SerializeAsString(), tag_bytes);
  features::Descriptor packed_tags;
  ASSERT_TRUE(packed_tags.ParseFromString(Bytes({0x9A, 0x01, 0x01, 0x03})));
  EXPECT_EQ(packed_tags.tag19(0), 3);

  features::Descriptor argb;
  argb.set_argb(0xFF102030u);
  EXPECT_EQ(argb.SerializeAsString(), Bytes({0x0D, 0x30, 0x20, 0x10, 0xFF}));
}

TEST(FeatureMessagesTest, OldPositionsAndDeprecatedFieldsSurviveARoundTrip) {
  features::Ellipse e;
  e.set_obsolete_ellipse_x_for_integer_pixel_centers(3);
  features::Ellipse e2;
  ASSERT_TRUE(e2.ParseFromString(e.SerializeAsString()));
  EXPECT_TRUE(e2.has_obsolete_ellipse_x_for_integer_pixel_centers());
  EXPECT_EQ(e2.obsolete_ellipse_x_for_integer_pixel_centers(), 3);

  features::FeatureSet fs;
  fs.set_docid("img");
  fs.set_tag5("5");
  fs.set_tag6("6");
  fs.set_tag7("7");
  fs.set_tag8("8");
  fs.set_timestamp(99);
  features::FeatureSet fs2;
  ASSERT_TRUE(fs2.ParseFromString(fs.SerializeAsString()));
  // Distinct digits in a fixed order would expose two swapped fields as well as a lost one.
  EXPECT_EQ(fs2.tag5() + fs2.tag6() + fs2.tag7() + fs2.tag8(), "5678");
  EXPECT_EQ(fs2.SerializeAsString(), fs.SerializeAsString());
}

TEST(ImageMessagesTest, ImageModelDefaultsToLinearPixelsAndKeepsUnknownValues) {
  image::ImageInfo info;
  EXPECT_FALSE(info.has_image_model());
  EXPECT_EQ(info.image_model(), image::ImageInfo::PINHOLE_LINEAR_PIXELS);
  info.set_image_model(image::ImageInfo::PINHOLE_SPHERICAL);
  info.clear_image_model();
  // Clearing brings back the declared default, which is value 1, not 0; Clear() on the whole
  // message must do the same.
  EXPECT_EQ(info.image_model(), 1);
  info.set_image_model(image::ImageInfo::PINHOLE_SPHERICAL);
  info.Clear();
  EXPECT_EQ(info.image_model(), 1);

  // 0x18 is field 3 as a varint. Neither 7 nor 0 is a declared enum value, so the parser stores
  // the pair as an unknown field: the has-bit stays unset, yet the bytes are written out again.
  for (int value : {7, 0}) {
    const std::string in = Bytes({0x18, value});
    image::ImageInfo parsed;
    ASSERT_TRUE(parsed.ParseFromString(in));
    EXPECT_FALSE(parsed.has_image_model()) << value;
    EXPECT_EQ(parsed.SerializeAsString(), in);
  }
  EXPECT_TRUE(image::ImageInfo_ImageModel_IsValid(5));
  EXPECT_FALSE(image::ImageInfo_ImageModel_IsValid(0));
}

TEST(ImageMessagesTest, RequiredSizesAndSettings) {
  image::ImageInfo info;
  info.mutable_image_size()->set_width(3);
  EXPECT_FALSE(info.IsInitialized());
  features::FeatureSet fs;
  fs.set_docid("x");
  *fs.mutable_image_info() = info;
  EXPECT_FALSE(fs.IsInitialized());
  fs.mutable_image_info()->mutable_image_size()->set_height(4);
  EXPECT_TRUE(fs.IsInitialized());

  features::ComputeFeaturesSettings s;
  s.set_detectors("DoGSiftVersion1");
  s.set_image_min_bytes(1);
  s.set_image_max_bytes(2);
  s.set_image_min_pixels(3);
  s.set_image_max_pixels(4);
  s.set_image_min_width(5);
  s.set_image_max_width(6);
  s.set_image_min_height(7);
  EXPECT_FALSE(s.IsInitialized());
  s.set_image_max_height(8);
  EXPECT_TRUE(s.IsInitialized());
}

TEST(MatchMessagesTest, MatchesIsAGroupAndAbsentDistancesAreNotWritten) {
  matching::TwoViewMatchSetProto set;
  auto* m = set.add_matches();
  m->set_tag("A");
  auto* a = m->add_match();
  a->set_one(0);
  a->set_two(5);
  a->set_d(0.25f);
  auto* b = m->add_match();
  b->set_one(1);
  b->set_two(7);
  // 0x0B and 0x0C open and close group 1. The first match has length 9: two bytes for one, two for
  // two and five for d; without d the second has length 4. The value one = 0 is still written
  // because it was set.
  const std::string want = Bytes({0x0B, 0x12, 0x01, 'A', 0x1A, 0x09, 0x08, 0x00, 0x10, 0x05, 0x1D, 0, 0,
                                  0x80, 0x3E, 0x1A, 0x04, 0x08, 0x01, 0x10, 0x07, 0x0C});
  const std::string got = set.SerializeAsString();
  EXPECT_EQ(got, want);
  EXPECT_EQ(DecodeRaw(got),
            "1 {\n  2: \"A\"\n  3 {\n    1: 0\n    2: 5\n    3: 0x3e800000\n  }\n"
            "  3 {\n    1: 1\n    2: 7\n  }\n}\n");

  // Field 1 length-delimited is not a Matches entry; it is kept.
  matching::TwoViewMatchSetProto odd;
  ASSERT_TRUE(odd.ParseFromString(Bytes({0x0A, 0x01, 0x00})));
  EXPECT_EQ(odd.matches_size(), 0);
  EXPECT_EQ(odd.SerializeAsString(), Bytes({0x0A, 0x01, 0x00}));
}

TEST(MatchMessagesTest, IncompleteEntriesMakeTheSetUninitialized) {
  matching::TwoViewMatchSetProto no_tag;
  no_tag.add_matches();
  EXPECT_FALSE(no_tag.IsInitialized());
  matching::TwoViewMatchSetProto no_two;
  auto* m = no_two.add_matches();
  m->set_tag("A");
  m->add_match()->set_one(1);
  EXPECT_FALSE(no_two.IsInitialized());
  m->mutable_match(0)->set_two(2);
  EXPECT_TRUE(no_two.IsInitialized());
}

TEST(SchemaFilesTest, AllSevenAreInTheGeneratedPoolWithTheirImports) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const char* name :
       {"image/quarrin/image/meta.proto", "image/quarrin/image/exif.proto", "image/quarrin/image/info.proto",
        "image/quarrin/features/detection.proto", "image/quarrin/features/local_affine.proto",
        "image/quarrin/features/settings.proto", "image/quarrin/matching/twoview_matchset.proto"}) {
    const google::protobuf::FileDescriptor* file = pool->FindFileByName(name);
    // ASSERT rather than EXPECT, because the next line dereferences file; the lookup returns null
    // for a schema that is not linked into the test.
    ASSERT_NE(file, nullptr) << name;
    EXPECT_EQ(file->options().optimize_for(), google::protobuf::FileOptions::SPEED);
  }
  const auto* local = pool->FindFileByName("image/quarrin/features/local_affine.proto");
  ASSERT_EQ(local->dependency_count(), 3);
  EXPECT_EQ(local->dependency(0)->name(), "image/quarrin/image/meta.proto");
  EXPECT_EQ(local->dependency(1)->name(), "image/quarrin/image/info.proto");
  EXPECT_EQ(local->dependency(2)->name(), "image/quarrin/features/detection.proto");
  // The option drops the static descriptor() accessor, which would clash with a field of that
  // name; GetDescriptor() is still generated.
  EXPECT_TRUE(features::LocalFeature::GetDescriptor()->options().no_standard_descriptor_accessor());
}

}  // namespace
}  // namespace quarrin
