/*
 * Checks which properties the panorama writer puts into the standard and the extended packet, and
 * compares MD5Hash with known digests. The writer tests collect attribute names with Attributes
 * and compare whole sets, so a missing property fails as surely as an unexpected one. Values are
 * checked only for the image data, by reading it back.
 */
#include "xmpmeta/vr_photo_writer.h"

#include <libxml/parser.h>

#include <set>
#include <string>

#include "gtest/gtest.h"
#include "xmpmeta/md5.h"
#include "xmpmeta/xml/utils.h"

namespace xmpmeta {
namespace {

// Attribute names ("prefix:name") of a packet's first Description.
std::set<std::string> Attributes(xmlDocPtr doc) {
  std::set<std::string> names;
  for (xmlAttr* a = xml::GetFirstDescriptionElement(doc)->properties; a; a = a->next) {
    // An attribute without a namespace is listed with an empty prefix, as ":name".
    names.insert(std::string(a->ns ? reinterpret_cast<const char*>(a->ns->prefix) : "") + ":" +
                 reinterpret_cast<const char*>(a->name));
  }
  return names;
}

// A half panorama: 2000 of 4000 columns starting at column 1000, so the middle of the full width,
// at full height. The fields not set keep their defaults.
PanoMetaData Meta() {
  PanoMetaData m;
  m.full_width = 4000;
  m.full_height = 2000;
  m.cropped_width = 2000;
  m.cropped_height = 2000;
  m.cropped_left = 1000;
  return m;
}

// The three pose angles and UsePanoramaViewer are not expected here, although PanoMetaData has
// fields for them.
const std::set<std::string> kGPanoAttributes = {
    "rdf:about",
    "GPano:CroppedAreaLeftPixels",
    "GPano:CroppedAreaTopPixels",
    "GPano:CroppedAreaImageWidthPixels",
    "GPano:CroppedAreaImageHeightPixels",
    "GPano:FullPanoWidthPixels",
    "GPano:FullPanoHeightPixels",
    "GPano:InitialViewHeadingDegrees",
    "GPano:InitialViewPitchDegrees",
    "GPano:InitialViewRollDegrees",
    "GPano:ProjectionType"};

TEST(VrPhotoWriterTest, OneEyeWritesOnlyGPanoIntoTheStandardPacket) {
  auto xmp = XmpData::Create(false);
  ASSERT_TRUE(WritePanolithMetaToXmp(*GPano::CreateFromData(Meta()), xmp.get()));
  EXPECT_FALSE(xmp->HasExtendedSection());
  EXPECT_EQ(Attributes(xmp->StandardSection()), kGPanoAttributes);
  const std::string text = xml::XmlDocToString(xmp->StandardSection());
  // Looks at the printed text, since libxml2 keeps namespace declarations apart from the
  // attributes that Attributes lists.
  EXPECT_NE(text.find("xmlns:GPano=\"http://ns.google.com/photos/1.0/panorama/\""),
            std::string::npos);
  EXPECT_EQ(text.find("GImage"), std::string::npos);
}

TEST(VrPhotoWriterTest, StereoPutsMimeAndDataInTheirSections) {
  auto gpano = GPano::CreateFromData(Meta());
  auto image = GImage::CreateFromData("right eye bytes", "image/jpeg");
  auto audio = GAudio::CreateFromData("sound", "audio/mp4");
  struct Case {
    std::string name;
    const GImage* image;
    const GAudio* audio;
    std::set<std::string> standard_extra;
    std::set<std::string> extended;
  };
  // Mime belongs in the standard packet and Data in the extended one. An empty `extended` set
  // means that no extended packet may exist at all.
  const Case cases[] = {
      {"image", image.get(), nullptr, {"GImage:Mime"}, {"rdf:about", "GImage:Data"}},
      {"image and audio", image.get(), audio.get(), {"GImage:Mime", "GAudio:Mime"},
       {"rdf:about", "GImage:Data", "GAudio:Data"}},
      {"neither", nullptr, nullptr, {}, {}},
  };
  for (const Case& c : cases) {
    XmpData xmp;
    // Twice: the second write replaces, never duplicates.
    ASSERT_TRUE(WriteVrPhotoMetaToXmp(*gpano, c.image, c.audio, &xmp)) << c.name;
    ASSERT_TRUE(WriteVrPhotoMetaToXmp(*gpano, c.image, c.audio, &xmp)) << c.name;
    std::set<std::string> standard = kGPanoAttributes;
    standard.insert(c.standard_extra.begin(), c.standard_extra.end());
    EXPECT_EQ(Attributes(xmp.StandardSection()), standard) << c.name;
    EXPECT_EQ(xmp.HasExtendedSection(), !c.extended.empty()) << c.name;
    if (xmp.HasExtendedSection()) {
      EXPECT_EQ(Attributes(xmp.ExtendedSection()), c.extended) << c.name;
    }
    // Both packets print as well-formed XML the reader takes back.
    for (xmlDocPtr doc : {xmp.StandardSection(), xmp.ExtendedSection()}) {
      // ExtendedSection is null in the case with neither item.
      if (doc == nullptr) continue;
      const std::string text = xml::XmlDocToString(doc);
      // Also catches duplicates, which the set from Attributes would hide: an element with the
      // same attribute twice is not well-formed, and parsing it returns null.
      xmlDocPtr reread = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr,
                                       nullptr, XML_PARSE_NOERROR);
      EXPECT_NE(reread, nullptr) << c.name << "\n" << text;
      xmlFreeDoc(reread);
    }
    auto back = GImage::FromXmp(xmp);
    if (c.image != nullptr) {
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(back->GetData(), "right eye bytes");
    }
  }
}

// MD5 works on 64-byte blocks and appends at least 9 bytes, one padding byte and an 8-byte length.
// 55 bytes therefore still fit one block (55 + 9 = 64), while 56 need a second; 63, 64 and 65
// surround the block size itself.
TEST(Md5Test, MatchesPythonHashlibAcrossThePaddingBoundaries) {
  // Bytes (7 i + 3) mod 256; digests from Python's hashlib.md5.
  struct Case {
    size_t length;
    std::string digest;
  };
  const Case cases[] = {{0, "d41d8cd98f00b204e9800998ecf8427e"},
                        {1, "8666683506aacd900bbd5a74ac4edf68"},
                        {55, "52c0e574e1198de5fe3f8f11440dcb1b"},
                        {56, "46c9907fc908ee68b1e7b8e71286a518"},
                        {63, "a62f6d59e837867693f042f5b8f5a236"},
                        {64, "7160b8fb5e9e4023d549c3971fbaeead"},
                        {65, "70bd662e7aefbda85a0f7244167b7897"},
                        {1000, "10046f077f2082ac19676b8079f1cb1a"}};
  for (const Case& c : cases) {
    std::string data;
    // The values wrap at 256, so byte 36 is 255 and byte 37 is 6; longer inputs thus include bytes
    // above 127 and zeros.
    for (size_t i = 0; i < c.length; ++i) data.push_back(static_cast<char>((i * 7 + 3) % 256));
    EXPECT_EQ(MD5Hash(data), c.digest) << c.length;
  }
}

}  // namespace
}  // namespace xmpmeta
