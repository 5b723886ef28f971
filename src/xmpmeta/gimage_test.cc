/*
 * Tests the Base64 wrappers and the reading and writing of GImage and GAudio. The Base64 part
 * covers padding, both alphabets, large line-broken text and number arrays. The media part builds
 * small RDF documents with Packet, stores them as the two sections of an XmpData and compares what
 * FromXmp and IsPresent report for each layout. Standard error is captured around calls that may
 * log.
 */
#include "xmpmeta/gimage.h"

#include <libxml/parser.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "xmpmeta/base64.h"
#include "xmpmeta/xml/utils.h"

namespace xmpmeta {
namespace {

TEST(Base64Test, EncodeHasNoPadding) {
  struct Case {
    std::string data;
    bool ok;
    std::string text;
  };
  // Empty input is refused and also clears the output, so "old" turns into "".
  const Case cases[] = {{"Man", true, "TWFu"}, {"Ma", true, "TWE"}, {"M", true, "TQ"},
                        {"", false, ""},       {"\xfb\xff", true, "+/8"}};
  for (const Case& c : cases) {
    std::string out = "old";
    EXPECT_EQ(EncodeBase64(c.data, &out), c.ok) << c.data;
    EXPECT_EQ(out, c.text);
  }
}

TEST(Base64Test, DecodeTriesStandardThenUrlSafe) {
  struct Case {
    std::string text;
    bool ok;
    std::string data;
  };
  // "+_8" mixes the alphabets: the standard one lacks '_' and the URL-safe one lacks '+', so both
  // attempts fail.
  const Case cases[] = {{"TWE", true, "Ma"},     {"TWE=", true, "Ma"},     {"+/8", true, "\xfb\xff"},
                        {"-_8", true, "\xfb\xff"}, {"-_8=", true, "\xfb\xff"}, {"T*E", false, ""},
                        {"+_8", false, ""}};
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(DecodeBase64(c.text, &out), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(out, c.data) << c.text;
  }
}

// An embedded photo's text: megabytes, broken into lines as exiftool writes
// it, decoded into a string that held something before (its memory is
// reserved ahead of the decoder).
TEST(Base64Test, DecodesPhotoSizedTextWithLineBreaks) {
  // 3 << 20 is a multiple of three, so 3145728 bytes become 4194304 characters with no partial
  // group.
  std::string data(3 << 20, '\0');
  // Varied but repeatable bytes, so that lost or shifted output would show in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string text;
  ASSERT_TRUE(EncodeBase64(data, &text));
  std::string lines;
  for (size_t at = 0; at < text.size(); at += 60) lines += text.substr(at, 60) + "\n";
  for (const std::string* input : {&text, &lines}) {
    std::string out = "previous contents";
    ASSERT_TRUE(DecodeBase64(*input, &out));
    // Comparing inside EXPECT_TRUE reports just the sizes; EXPECT_EQ would print both strings on a
    // mismatch.
    EXPECT_TRUE(out == data) << out.size() << " bytes for " << data.size();
  }
  std::string out = "previous contents";
  // The stray character follows megabytes of valid text, so the decoder has to reject it at the
  // very end.
  EXPECT_FALSE(DecodeBase64(lines + "*", &out));
}

TEST(Base64Test, ArraysAreLittleEndianWholeGroups) {
  std::string text;
  // Nine bytes hold two 4-byte groups, lowest byte first, giving 1 and 2; the ninth byte is
  // dropped. The explicit length is needed because the literal contains NULs.
  ASSERT_TRUE(EncodeBase64(std::string("\x01\0\0\0\x02\0\0\0\xFF", 9), &text));
  std::vector<int> ints = {9};
  EXPECT_TRUE(DecodeIntArrayBase64(text, ints));
  EXPECT_EQ(ints, (std::vector<int>{1, 2}));
  ASSERT_TRUE(EncodeIntArrayBase64({-1, 65536}, &text));
  EXPECT_TRUE(DecodeIntArrayBase64(text, ints));
  EXPECT_EQ(ints, (std::vector<int>{-1, 65536}));
  std::vector<float> floats;
  ASSERT_TRUE(EncodeFloatArrayBase64({1.5f, -0.25f}, &text));
  EXPECT_TRUE(DecodeFloatArrayBase64(text, floats));
  EXPECT_EQ(floats, (std::vector<float>{1.5f, -0.25f}));
  ints = {7};
  EXPECT_FALSE(DecodeIntArrayBase64("*", ints));
  EXPECT_EQ(ints, std::vector<int>{7});  // untouched on a decoding failure
  // This text is valid Base64, yet too short for one value; unlike the failure above, it empties
  // the vector.
  EXPECT_FALSE(DecodeIntArrayBase64("AQI", ints));  // two bytes: no whole value
  EXPECT_TRUE(ints.empty());
}

// Wraps the attributes in one description element and declares both namespaces, which their
// prefixes need. The caller owns the returned document, which is null if libxml2 cannot parse the
// text.
xmlDocPtr Packet(const std::string& attributes) {
  const std::string text =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
      "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
      "xmlns:GImage='http://ns.google.com/photos/1.0/image/' "
      "xmlns:GAudio='http://ns.google.com/photos/1.0/audio/' " +
      attributes + "/></rdf:RDF></x:xmpmeta>";
  return xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, 0);
}

TEST(GImageTest, CreateRefusesEmptyParts) {
  EXPECT_EQ(GImage::CreateFromData("", "image/jpeg"), nullptr);
  EXPECT_EQ(GImage::CreateFromData("x", ""), nullptr);
  EXPECT_EQ(GAudio::CreateFromData("", "audio/mp4"), nullptr);
  auto image = GImage::CreateFromData("x", "image/jpeg");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->GetData(), "x");
  EXPECT_EQ(image->GetMime(), "image/jpeg");
}

TEST(GImageTest, WhereEachMemberLooks) {
  struct Case {
    std::string name;
    std::string standard;
    std::string extended;
    bool image;
    bool audio;
  };
  // "swapped sections" is the row where the classes part: GImage falls back to the other section
  // for both properties, GAudio for neither.
  const Case cases[] = {
      {"usual layout", "GImage:Mime='image/jpeg' GAudio:Mime='audio/mp4'",
       "GImage:Data='TWFu' GAudio:Data='TWFu'", true, true},
      {"swapped sections", "GImage:Data='TWFu' GAudio:Data='TWFu'",
       "GImage:Mime='image/jpeg' GAudio:Mime='audio/mp4'", true, false},
      {"no data", "GImage:Mime='image/jpeg' GAudio:Mime='audio/mp4'", "", false, false},
      {"bad base64", "GImage:Mime='image/jpeg' GAudio:Mime='audio/mp4'",
       "GImage:Data='T*Fu' GAudio:Data='!'", false, false},
  };
  for (const Case& c : cases) {
    XmpData xmp;
    *xmp.MutableStandardSection() = Packet(c.standard);
    *xmp.MutableExtendedSection() = Packet(c.extended);
    testing::internal::CaptureStderr();
    auto image = GImage::FromXmp(xmp);
    auto audio = GAudio::FromXmp(xmp);
    // True for each row, even without usable Data, because Mime is found in one section or the
    // other.
    EXPECT_TRUE(GImage::IsPresent(xmp)) << c.name;
    // The expected answer comes from the row's own text: audio counts as present only if its Mime
    // is in the standard section.
    EXPECT_EQ(GAudio::IsPresent(xmp), c.standard.find("GAudio:Mime") != std::string::npos);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(image != nullptr, c.image) << c.name;
    EXPECT_EQ(audio != nullptr, c.audio) << c.name;
    if (image) {
      EXPECT_EQ(image->GetData(), "Man");
      EXPECT_EQ(image->GetMime(), "image/jpeg");
    }
  }
}

TEST(GImageTest, SerializeNeedsBothSerializers) {
  auto image = GImage::CreateFromData("Ma", "image/jpeg");
  testing::internal::CaptureStderr();
  // The image itself is complete, so the refusal comes from the null check, which runs before the
  // encoding.
  EXPECT_FALSE(image->Serialize(nullptr, nullptr));
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "Serializer for standard section or extended section is null"),
            std::string::npos);
}

}  // namespace
}  // namespace xmpmeta
