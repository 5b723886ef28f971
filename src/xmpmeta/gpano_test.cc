/*
 * Checks GPano against small XMP packets built in memory, so no photo file is needed. Reading
 * tests put a Packet into the standard or extended section of an XmpData and inspect what FromXmp
 * or HasAnyPanoMetaData makes of it. Writing tests go through WritePanolithMetaToXmp and look at
 * the resulting attributes with Attr, then read one result back. Refusals that log are told apart
 * by capturing stderr around the call.
 */
#include "xmpmeta/gpano.h"

#include <libxml/parser.h>

#include <climits>
#include <cmath>
#include <string>
#include <unordered_map>

#include "gtest/gtest.h"
#include "xmpmeta/vr_photo_writer.h"
#include "xmpmeta/xml/utils.h"

namespace xmpmeta {
namespace {

constexpr char kPanoNs[] = "http://ns.google.com/photos/1.0/panorama/";

// A packet whose Description carries `attributes` (GPano prefix bound).
xmlDocPtr Packet(const std::string& attributes, const std::string& children = "") {
  // XML values are in single quotes so that the C++ literals need no escapes. `attributes` lands
  // inside the Description start tag and `children` between its tags.
  const std::string text =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
      "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
      "xmlns:GPano='" +
      std::string(kPanoNs) + "' " + attributes + ">" + children +
      "</rdf:Description></rdf:RDF></x:xmpmeta>";
  // libxml2 returns a newly allocated tree, or null when the text is not well formed.
  return xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, 0);
}

// A 3000 by 1500 crop at (500, 250), which is exactly centred in a 4000 by 2000 panorama. The
// trailing space separates these attributes from the ones that tests append.
const char kSizes[] =
    "GPano:CroppedAreaImageWidthPixels='3000' GPano:CroppedAreaImageHeightPixels='1500' "
    "GPano:CroppedAreaLeftPixels='500' GPano:CroppedAreaTopPixels='250' ";

std::string Attr(xmlDocPtr doc, const char* name) {
  xmlChar* v = xmlGetNsProp(xml::GetFirstDescriptionElement(doc),
                            reinterpret_cast<const xmlChar*>(name),
                            reinterpret_cast<const xmlChar*>(kPanoNs));
  if (v == nullptr) return "<none>";
  // xmlGetNsProp returns an allocated copy, so the text is moved into a string before it is freed.
  std::string s(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return s;
}

TEST(GPanoTest, ParsesSizesAndDefaultsTheInitialView) {
  struct Case {
    std::string name;
    std::string attributes;
  };
  // The two spellings of the full size must lead to identical results.
  const Case cases[] = {
      {"current names", "GPano:FullPanoWidthPixels='4000' GPano:FullPanoHeightPixels='2000'"},
      {"older names",
       "GPano:FullPanoImageWidthPixels='4000' GPano:FullPanoImageHeightPixels='2000'"},
  };
  for (const Case& c : cases) {
    XmpData xmp;
    *xmp.MutableStandardSection() = Packet(kSizes + c.attributes);
    auto gpano = GPano::FromXmp(xmp);
    // An ASSERT, because the pointer is dereferenced right after.
    ASSERT_NE(gpano, nullptr) << c.name;
    const PanoMetaData& m = gpano->GetPanoMetaData();
    EXPECT_EQ(m.full_width, 4000);
    EXPECT_EQ(m.full_height, 2000);
    EXPECT_EQ(m.cropped_width, 3000);
    EXPECT_EQ(m.cropped_left, 500);
    // No initial view is given, so these are the computed defaults: (1500 + 500) * 360 / 4000 =
    // 180, and for the pitch (750 + 250) * 180 / 2000 = 90.
    EXPECT_EQ(m.initial_heading_degrees, 180) << c.name;
    EXPECT_EQ(m.initial_pitch_degrees, 90) << c.name;
    EXPECT_EQ(m.pose_heading_degrees, 0);
    EXPECT_EQ(m.projection_type.ToString(), "equirectangular");
    EXPECT_TRUE(m.use_panorama_viewer);
  }
}

TEST(GPanoTest, RefusesMissingAndNonPositiveSizes) {
  struct Case {
    std::string name;
    std::string attributes;
    std::string message;
  };
  // The first case has all its numbers and fails the positive-size check, which logs. The other
  // two fail earlier, on a missing top offset and on "4k", which must not be read as 4; neither
  // logs the dimensions message.
  const Case cases[] = {
      {"width 0", std::string(kSizes) + "GPano:FullPanoWidthPixels='0' GPano:FullPanoHeightPixels='2000'",
       "Unexpected gpano dimensions: width=0 height=2000"},
      {"no top",
       "GPano:CroppedAreaImageWidthPixels='3' GPano:CroppedAreaImageHeightPixels='1' "
       "GPano:CroppedAreaLeftPixels='0' GPano:FullPanoWidthPixels='4' "
       "GPano:FullPanoHeightPixels='2'",
       ""},
      {"not a number", std::string(kSizes) + "GPano:FullPanoWidthPixels='4k' GPano:FullPanoHeightPixels='2000'", ""},
  };
  for (const Case& c : cases) {
    XmpData xmp;
    *xmp.MutableStandardSection() = Packet(c.attributes);
    testing::internal::CaptureStderr();
    EXPECT_EQ(GPano::FromXmp(xmp), nullptr) << c.name;
    const std::string log = testing::internal::GetCapturedStderr();
    if (!c.message.empty()) EXPECT_NE(log.find(c.message), std::string::npos) << log;
    // An empty `message` means the refusal must have come before the dimension check, so its text
    // must be absent.
    if (c.message.empty()) EXPECT_EQ(log.find("Unexpected gpano"), std::string::npos) << log;
  }
}

TEST(GPanoTest, ReadsElementsOptionalValuesAndTheExtendedSection) {
  XmpData xmp;
  *xmp.MutableStandardSection() = Packet("");
  *xmp.MutableExtendedSection() = Packet(
      "",
      "<GPano:CroppedAreaImageWidthPixels>3000</GPano:CroppedAreaImageWidthPixels>"
      "<GPano:CroppedAreaImageHeightPixels>1500</GPano:CroppedAreaImageHeightPixels>"
      "<GPano:CroppedAreaLeftPixels>500</GPano:CroppedAreaLeftPixels>"
      "<GPano:CroppedAreaTopPixels>250</GPano:CroppedAreaTopPixels>"
      "<GPano:FullPanoWidthPixels>4000</GPano:FullPanoWidthPixels>"
      "<GPano:FullPanoHeightPixels>2000</GPano:FullPanoHeightPixels>"
      "<GPano:InitialViewHeadingDegrees>-10</GPano:InitialViewHeadingDegrees>"
      "<GPano:InitialViewRollDegrees>3</GPano:InitialViewRollDegrees>"
      "<GPano:PoseHeadingDegrees>10.5</GPano:PoseHeadingDegrees>"
      "<GPano:PoseRollDegrees>-1.25</GPano:PoseRollDegrees>"
      "<GPano:ProjectionType>cylindrical</GPano:ProjectionType>"
      "<GPano:UsePanoramaViewer>FALSE</GPano:UsePanoramaViewer>");
  // The standard packet has no GPano property, so this can be true only through the elements of
  // the extended one.
  EXPECT_TRUE(GPano::HasAnyPanoMetaData(xmp));
  auto gpano = GPano::FromXmp(xmp);
  ASSERT_NE(gpano, nullptr);
  const PanoMetaData& m = gpano->GetPanoMetaData();
  // A given heading is kept as it is, negative included, where the default would have been 180.
  // The pitch is not given and is still computed as 90.
  EXPECT_EQ(m.initial_heading_degrees, -10);
  EXPECT_EQ(m.initial_pitch_degrees, 90);
  EXPECT_EQ(m.initial_roll_degrees, 3);
  // 10.5 and -1.25 are exact in binary, so comparing floats for equality is sound here.
  EXPECT_EQ(m.pose_heading_degrees, 10.5f);
  EXPECT_EQ(m.pose_pitch_degrees, 0.0f);
  EXPECT_EQ(m.pose_roll_degrees, -1.25f);
  // The packet says "cylindrical", which is not taken over, so the type keeps its default.
  EXPECT_EQ(m.projection_type.type(), ProjectionType::kEquirectangular);
  EXPECT_FALSE(m.use_panorama_viewer);

  XmpData none;
  *none.MutableStandardSection() = Packet("Other='1'");
  // `Other` has no namespace and so no prefix to match; the bound but unused GPano prefix on the
  // Description does not count.
  EXPECT_FALSE(GPano::HasAnyPanoMetaData(none));
  none.Reset();
  *none.MutableStandardSection() = Packet("GPano:Anything='1'");
  // One property of an unknown name is enough for detection, although FromXmp would refuse this
  // packet for its missing sizes.
  EXPECT_TRUE(GPano::HasAnyPanoMetaData(none));
}

TEST(GPanoTest, HugeCropNumbersDoNotOverflowTheDefaults) {
  struct Case {
    const char* sizes;
    int heading, pitch;
  };
  // First case: the centre 10000000 * 360 is 3600000000, above INT_MAX, yet dividing by 20000000
  // gives 180; the pitch is 20000000 * 180 / 80000000 = 45. Second case: the centres are
  // 3221225470 and -1073741825, and with a full size of 1 nothing brings the products back into
  // int range.
  const Case cases[] = {
      // The products overflow 32 bits; the angles do not.
      {"GPano:CroppedAreaImageWidthPixels='20000000' GPano:CroppedAreaImageHeightPixels='40000000' "
       "GPano:CroppedAreaLeftPixels='0' GPano:CroppedAreaTopPixels='0' "
       "GPano:FullPanoWidthPixels='20000000' GPano:FullPanoHeightPixels='80000000'",
       180, 45},
      // The angles themselves are beyond any int: they stop at its ends.
      {"GPano:CroppedAreaImageWidthPixels='2147483647' GPano:CroppedAreaImageHeightPixels='2147483647' "
       "GPano:CroppedAreaLeftPixels='2147483647' GPano:CroppedAreaTopPixels='-2147483648' "
       "GPano:FullPanoWidthPixels='1' GPano:FullPanoHeightPixels='1'",
       INT_MAX, INT_MIN},
  };
  for (const Case& c : cases) {
    XmpData xmp;
    *xmp.MutableStandardSection() = Packet(c.sizes);
    std::unique_ptr<GPano> gpano = GPano::FromXmp(xmp);
    ASSERT_NE(gpano, nullptr) << c.sizes;
    EXPECT_EQ(gpano->GetPanoMetaData().initial_heading_degrees, c.heading) << c.sizes;
    EXPECT_EQ(gpano->GetPanoMetaData().initial_pitch_degrees, c.pitch) << c.sizes;
  }
}

TEST(GPanoTest, SerializesWhatItReads) {
  struct Case {
    std::string name;
    PanoMetaData meta;
    std::unordered_map<std::string, std::string> want;
  };
  PanoMetaData defaults;
  PanoMetaData posed;
  posed.pose_heading_degrees = 10.5f;
  PanoMetaData no_viewer;
  no_viewer.use_panorama_viewer = false;
  // The round trip below needs a positive full size, or FromXmp would refuse what was written.
  no_viewer.full_width = 8;
  no_viewer.full_height = 4;
  PanoMetaData nan_pose;
  // Only the roll is NaN and the other angles are zero, so the pose is written because of the NaN
  // alone.
  nan_pose.pose_roll_degrees = std::nanf("");
  // `want` lists just the attributes that matter for a case; the count further down catches extra
  // or missing ones.
  const Case cases[] = {
      {"defaults", defaults,
       {{"CroppedAreaLeftPixels", "0"}, {"InitialViewRollDegrees", "0"},
        {"ProjectionType", "equirectangular"}, {"PoseHeadingDegrees", "<none>"},
        {"UsePanoramaViewer", "<none>"}}},
      {"pose", posed,
       {{"PoseHeadingDegrees", "10.500000"}, {"PosePitchDegrees", "0.000000"},
        {"PoseRollDegrees", "0.000000"}}},
      {"nan pose", nan_pose, {{"PoseHeadingDegrees", "0.000000"}, {"PoseRollDegrees", "nan"}}},
      {"no viewer", no_viewer,
       {{"UsePanoramaViewer", "False"}, {"FullPanoWidthPixels", "8"}}},
  };
  for (const Case& c : cases) {
    auto xmp = XmpData::Create(false);
    ASSERT_TRUE(WritePanolithMetaToXmp(*GPano::CreateFromData(c.meta), xmp.get()));
    for (const auto& want : c.want) {
      EXPECT_EQ(Attr(xmp->StandardSection(), want.first.c_str()), want.second)
          << c.name << " " << want.first;
    }
    int attributes = 0;
    // libxml2 keeps namespace declarations in a separate list, so xmlns attributes are not
    // counted.
    for (xmlAttr* a = xml::GetFirstDescriptionElement(xmp->StandardSection())->properties; a;
         a = a->next) {
      ++attributes;
    }
    // No case sets the pitch, so heading and roll decide whether pose attributes are expected.
    const int pose = c.meta.pose_heading_degrees != 0 || c.meta.pose_roll_degrees != 0 ||
                     std::isnan(c.meta.pose_roll_degrees);
    // The 10 are the nine integers and the projection type. That makes 11 attributes for the
    // defaults, 14 for either pose case and 12 without the viewer.
    EXPECT_EQ(attributes, 1 + 10 + 3 * pose + !c.meta.use_panorama_viewer) << c.name;  // + rdf:about
  }
  // What was written reads back (the viewer flag "False" included).
  auto xmp = XmpData::Create(false);
  ASSERT_TRUE(WritePanolithMetaToXmp(*GPano::CreateFromData(no_viewer), xmp.get()));
  auto back = GPano::FromXmp(*xmp);
  ASSERT_NE(back, nullptr);
  EXPECT_FALSE(back->GetPanoMetaData().use_panorama_viewer);
  EXPECT_EQ(back->GetPanoMetaData().full_width, 8);

  testing::internal::CaptureStderr();
  EXPECT_FALSE(GPano().Serialize(nullptr));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Serializer is null"), std::string::npos);
}

TEST(GPanoTest, NamespacesAreAddedOnce) {
  // The prefix is bound to a different value beforehand, to show that an existing entry is not
  // replaced.
  std::unordered_map<std::string, std::string> map = {{"GPano", "kept"}};
  GPano gpano;
  gpano.GetNamespaces(&map);
  EXPECT_EQ(map["GPano"], "kept");
  map.clear();
  gpano.GetNamespaces(&map);
  // A second call must leave the single entry as the first call made it.
  gpano.GetNamespaces(&map);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map["GPano"], kPanoNs);
  testing::internal::CaptureStderr();
  gpano.GetNamespaces(nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Namespace list or own namespace is null"),
            std::string::npos);
}

}  // namespace
}  // namespace xmpmeta
