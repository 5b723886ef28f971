/*
 * Tests reading and writing of spherical metadata, alone and as a round trip. Small helpers
 * assemble documents from single properties, and most reading tests go through one that returns
 * the result, the layout and the captured error log together. Failure tables pair each input with
 * the message it must log and check that the output keeps its old value. The last test looks at
 * the trace scope that the parser registers.
 */
#include "vr/tessaly/media/spherical_metadata.h"

#include <memory>
#include <string>

#include "absl/strings/escaping.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "base/testing/log_capture.h"
#include "vr/tessaly/common/math_util.h"
#include "vr/tessaly/geometry/test_meshes.h"
#include "trevis/events.h"
#include "vr/tessaly/projection_codec/projection_encoder.h"

namespace tessaly {
namespace {

using ::testing::HasSubstr;

// Wraps the properties in a complete document. The XML declaration in front is not an element, so
// the visitor still meets the root at depth 0.
std::string Document(const std::string& properties) {
  return "<?xml version=\"1.0\"?><rdf:SphericalVideo "
         "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
         "xmlns:GSpherical=\"http://ns.google.com/videos/1.0/spherical/\">" +
         properties + "</rdf:SphericalVideo>";
}

// Inserts the text unescaped, so a test must pass text that is valid inside XML.
std::string Tag(const std::string& name, const std::string& text) {
  return "<GSpherical:" + name + ">" + text + "</GSpherical:" + name + ">";
}

// The least that parses: the Spherical flag and a known projection. Tests append properties to it
// to change one thing at a time.
const std::string kEquirect = Tag("Spherical", "true") + Tag("ProjectionType", "equirectangular");

// Builds the visited layout, or logs why not.
struct Parsed {
  bool ok;
  // Keeps its default, a mono flat frame, when parsing fails.
  SphericalFrameLayout layout;
  std::string log;
};

Parsed Parse(const std::string& xml) {
  Parsed p;
  // Must exist before the parser runs, or the error lines would not be captured.
  testing_util::LogCapture log(google::GLOG_ERROR);
  p.ok = ParseSphericalMetadataXml(xml, &p.layout);
  p.log = log.text();
  return p;
}

TEST(SphericalMetadataXmlTest, ReadsProjectionStereoAndPose) {
  // Each row adds to the minimal document and lists what must change; properties it leaves out
  // must give MONO and zero angles.
  const struct {
    std::string properties;
    StereoMode stereo;
    int heading, pitch;
  } kCases[] = {
      {kEquirect, MONO, 0, 0},
      {kEquirect + Tag("StereoMode", "left-right"), LEFT_RIGHT, 0, 0},
      {kEquirect + Tag("StereoMode", "top-bottom"), TOP_BOTTOM, 0, 0},
      {kEquirect + Tag("StereoMode", "mono") + Tag("PoseHeadingDegrees", "90"), MONO, 90, 0},
      {kEquirect + Tag("PosePitchDegrees", "-20") + Tag("Stitched", "true"), MONO, 0, -20},
      // Unknown words are logged and read as mono.
      {kEquirect + Tag("StereoMode", "sideways"), MONO, 0, 0},
      // Deeper properties and other prefixes are ignored.
      {kEquirect + "<GSpherical:Extra>" + Tag("StereoMode", "left-right") + "</GSpherical:Extra>" +
           "<Other:StereoMode>top-bottom</Other:StereoMode>",
       MONO, 0, 0},
  };
  for (const auto& c : kCases) {
    const Parsed p = Parse(Document(c.properties));
    ASSERT_TRUE(p.ok) << c.properties << "\n" << p.log;
    EXPECT_EQ(p.layout.projection(), EQUIRECTANGULAR);
    EXPECT_EQ(p.layout.stereo_mode(), c.stereo) << c.properties;
    // An exact matrix comparison works because the parser calls the same function with the same
    // whole degrees.
    EXPECT_EQ(p.layout.rotation(), EulerDegreesToMat3(c.heading, c.pitch, 0)) << c.properties;
  }
  // The table only shows that the unknown word reads as mono; this shows that it is reported as
  // well.
  EXPECT_THAT(Parse(Document(kEquirect + Tag("StereoMode", "sideways"))).log,
              HasSubstr("Unrecognized stereo mode: sideways"));
}

TEST(SphericalMetadataXmlTest, Failures) {
  // The rows follow the parser's order of checks: XML syntax, root name, Spherical flag,
  // projection, mesh. The mesh rows fail one stage apart: text that is not base64, bytes that are
  // no message (two 0xff bytes are a varint that never ends), three bytes where four are needed,
  // and a payload that does not yield exactly one mesh.
  const struct {
    std::string xml;
    const char* message;
  } kCases[] = {
      {"<a><b></a>", "Unable to parse XML: "},
      {"<rdf:Other>" + kEquirect + "</rdf:Other>", "Did not find RDF/XML spherical metadata header"},
      {Document(Tag("ProjectionType", "equirectangular")), "Spherical metadata isn't spherical"},
      {Document(Tag("Spherical", "false") + Tag("ProjectionType", "equirectangular")),
       "Spherical metadata isn't spherical"},
      {Document(Tag("Spherical", "true")), "Unrecognized projection: "},
      {Document(Tag("Spherical", "true") + Tag("ProjectionType", "cube-map")),
       "Unrecognized projection: cube-map"},
      {Document(Tag("Spherical", "true") + Tag("ProjectionType", "mesh")),
       "Mesh projection without a usable mesh."},
      {Document(Tag("Spherical", "true") + Tag("ProjectionType", "mesh") +
                Tag("MeshProto", "!!!")),
       "Invalid mesh data."},
      {Document(Tag("Spherical", "true") + Tag("ProjectionType", "mesh") +
                Tag("MeshProto", absl::Base64Escape("\xff\xff"))),
       "Failed to parse mesh."},
      {Document(Tag("Spherical", "true") + Tag("ProjectionType", "mesh") +
                Tag("ProjectionPrivate", absl::Base64Escape("abc"))),
       "ProjectionPrivate not large enough."},
      {Document(Tag("Spherical", "true") + Tag("ProjectionType", "mesh") +
                Tag("ProjectionPrivate", absl::Base64Escape(std::string(12, '\0')))),
       "Unexpected number of meshes."},
  };
  // Differs from a default layout, so a parser that reset its output before failing would be
  // noticed.
  SphericalFrameLayout untouched = SphericalFrameLayout::Create2D(TOP_BOTTOM);
  for (const auto& c : kCases) {
    testing_util::LogCapture log(google::GLOG_ERROR);
    SphericalFrameLayout layout = untouched;
    EXPECT_FALSE(ParseSphericalMetadataXml(c.xml, &layout)) << c.xml;
    // A substring match, because a rejected mesh element logs its own reason before the parser
    // adds that no usable mesh was found.
    EXPECT_THAT(log.text(), HasSubstr(c.message)) << c.xml;
    EXPECT_EQ(layout, untouched);
  }
}

TEST(SphericalMetadataXmlTest, OnlyTheFirstRootCounts) {
  // Asks for another stereo mode than the first root gives. If the walk went on, the result would
  // be LEFT_RIGHT instead of MONO.
  const std::string second = "<rdf:SphericalVideo>" + Tag("StereoMode", "left-right") +
                              "</rdf:SphericalVideo>";
  // tinyxml2 accepts several top-level elements.
  const Parsed p = Parse(Document(kEquirect) + second);
  ASSERT_TRUE(p.ok) << p.log;
  EXPECT_EQ(p.layout.stereo_mode(), MONO);
}

TEST(SphericalMetadataXmlTest, MeshFromMeshProtoOrProjectionPrivate) {
  const Mesh quad = testing::MakeQuad();
  const std::string mesh_proto = Tag("MeshProto", absl::Base64Escape(quad.SerializeAsString()));
  // Packs the same quad into a box without compression, for the second way of carrying a mesh.
  const auto box = ProjectionEncoder::EncodeSingleMeshProto(quad, ProjectionEncoder::kRaw);
  // The box is dereferenced next, so a failed encoding has to stop the test here.
  ASSERT_TRUE(box.ok());
  // Version and flags, then the box contents from the crc on.
  const std::string contents(reinterpret_cast<const char*>((*box)->data()) + 8,
                             (*box)->size() - 8);
  const std::string private_data = Tag("ProjectionPrivate", absl::Base64Escape(contents));
  const std::string head =
      Tag("Spherical", "true") + Tag("ProjectionType", "mesh") + Tag("StereoMode", "top-bottom");

  // Both carriers must give the same kind of layout: one mesh, used for both eyes, with the four
  // vertices of the quad.
  for (const std::string& mesh_tag : {mesh_proto, private_data}) {
    const Parsed p = Parse(Document(head + mesh_tag));
    ASSERT_TRUE(p.ok) << p.log;
    EXPECT_EQ(p.layout.projection(), MESH);
    EXPECT_EQ(p.layout.stereo_mode(), TOP_BOTTOM);
    // A fatal assertion, since the mesh pointer is followed below.
    ASSERT_FALSE(p.layout.mesh().left().empty());
    EXPECT_EQ(p.layout.mesh().left(), p.layout.mesh().right());
    EXPECT_EQ(p.layout.mesh().left().mesh()->vertices_size(), 4);
  }
  // The later element wins; a failed one keeps the mesh read before it.
  const Parsed later = Parse(Document(head + mesh_proto + private_data));
  ASSERT_TRUE(later.ok);
  // The geometry type reveals which element was used: the boxed mesh comes back as a strip, while
  // the MeshProto one keeps its triangles.
  EXPECT_EQ(later.layout.mesh().left().mesh()->geometry_type(), Mesh::TRIANGLE_STRIP);
  // The last element is not valid base64. Parsing still succeeds, because the mesh read before it
  // stays in place.
  const Parsed kept = Parse(Document(head + mesh_proto + Tag("MeshProto", "@@")));
  ASSERT_TRUE(kept.ok);
  EXPECT_EQ(kept.layout.mesh().left().mesh()->geometry_type(), Mesh::TRIANGLES);
}

TEST(SphericalMetadataXmlTest, MeshProtoIndicesMustNameVertices) {
  Mesh quad = testing::MakeQuad();
  // The quad has four vertices, so only the indices 0 to 3 name one. Replacing the entry at
  // position 4 lets the message be checked for both numbers.
  quad.set_indices(4, 17);
  const Parsed p = Parse(Document(Tag("Spherical", "true") + Tag("ProjectionType", "mesh") +
                                  Tag("MeshProto", absl::Base64Escape(quad.SerializeAsString()))));
  EXPECT_FALSE(p.ok);
  EXPECT_THAT(p.log, HasSubstr("Failed to parse mesh: Mesh index 17 at position 4"));
}

TEST(SphericalMetadataXmlTest, WritesTheFivePropertiesInOrder) {
  std::string xml;
  ASSERT_TRUE(SerializeSphericalMetadata(
      SphericalFrameLayout::CreateEquirectangular(kMat3Identity, MONO), &xml));
  // Compares the whole text, so the order of the properties and the namespace declarations are
  // fixed too. An identity rotation has no heading or pitch, and neither property appears.
  EXPECT_EQ(xml,
            "<rdf:SphericalVideo xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
            "xmlns:GSpherical=\"http://ns.google.com/videos/1.0/spherical/\">"
            "<GSpherical:Spherical>true</GSpherical:Spherical>"
            "<GSpherical:Stitched>true</GSpherical:Stitched>"
            "<GSpherical:StitchingSoftware>DIOPTRA Lathe</GSpherical:StitchingSoftware>"
            "<GSpherical:ProjectionType>equirectangular</GSpherical:ProjectionType>"
            "<GSpherical:StereoMode>mono</GSpherical:StereoMode>"
            "</rdf:SphericalVideo>");
  // Reuses the filled string: the writer replaces its content and does not append. The unspecified
  // stereo mode must come out as mono.
  ASSERT_TRUE(SerializeSphericalMetadata(
      SphericalFrameLayout(CUBE_MAP, kMat3Identity, {}, UNSPECIFIED_STEREO_MODE), &xml));
  // The two tags are joined in one expected string, which also shows that they follow each other
  // directly.
  EXPECT_THAT(xml, HasSubstr(Tag("ProjectionType", "cube-map") + Tag("StereoMode", "mono")));
}

TEST(SphericalMetadataXmlTest, WriteFailures) {
  const auto one = std::make_shared<const Mesh>(testing::MakeQuad());
  const auto other = std::make_shared<const Mesh>(testing::MakeGridMesh(3, 3));
  Mesh incomplete = testing::MakeQuad();
  // Leaves out a required coordinate, so the message is not initialized and the writer must refuse
  // it.
  incomplete.mutable_vertices(0)->mutable_position()->clear_z();
  const auto broken = std::make_shared<const Mesh>(incomplete);
  // The row without meshes has two equal, empty references. It therefore passes the check for
  // different eyes and reaches the one for a missing mesh.
  const struct {
    SphericalFrameLayout layout;
    const char* message;
  } kCases[] = {
      {SphericalFrameLayout::Create2D(MONO), "Layout is not spherical."},
      {SphericalFrameLayout::CreateComposite(kMat3Identity, {}), "Layout is not spherical."},
      {SphericalFrameLayout::CreateMesh(
           kMat3Identity, MeshReference(SingleMeshReference(one), SingleMeshReference(other)),
           MONO),
       "Layout contains different meshes for left and right eyes, which is unsupported"},
      {SphericalFrameLayout::CreateMesh(kMat3Identity, MeshReference(), MONO),
       "Layout has no mesh to serialize."},
      {SphericalFrameLayout::CreateMesh(kMat3Identity, MeshReference(SingleMeshReference(broken)),
                                        MONO),
       "Failed to serialize the mesh."},
  };
  for (const auto& c : kCases) {
    testing_util::LogCapture log(google::GLOG_ERROR);
    // A marker value: a writer that stored partial output before failing would overwrite it.
    std::string xml = "untouched";
    EXPECT_FALSE(SerializeSphericalMetadata(c.layout, &xml)) << c.message;
    EXPECT_EQ(xml, "untouched");
    EXPECT_THAT(log.text(), HasSubstr(c.message));
  }
}

TEST(SphericalMetadataXmlTest, WriteThenRead) {
  // The rows include negative angles, headings beyond 90 degrees and, with -179 and 89, a point
  // near the pole. There cos 89 is about 0.017, so the heading has to come from two very small
  // matrix entries.
  const struct {
    int heading, pitch;
    StereoMode stereo;
  } kCases[] = {{30, 20, LEFT_RIGHT}, {-90, 0, MONO}, {0, -45, TOP_BOTTOM}, {135, 60, MONO},
                {-179, 89, LEFT_RIGHT}};
  for (const auto& c : kCases) {
    const auto layout = SphericalFrameLayout::CreateEquirectangular(
        EulerDegreesToMat3(c.heading, c.pitch, 0), c.stereo);
    std::string xml;
    ASSERT_TRUE(SerializeSphericalMetadata(layout, &xml));
    // Headings beyond 90 degrees keep their value (not an equivalent with a
    // flipped pitch, which would need a roll the format does not carry).
    if (c.heading != 0) {
      // Only nonzero angles are looked for, since the writer leaves zero ones out.
      EXPECT_THAT(xml, HasSubstr(Tag("PoseHeadingDegrees", std::to_string(c.heading))));
    }
    if (c.pitch != 0) {
      EXPECT_THAT(xml, HasSubstr(Tag("PosePitchDegrees", std::to_string(c.pitch))));
    }
    SphericalFrameLayout back;
    ASSERT_TRUE(ParseSphericalMetadataXml(xml, &back)) << xml;
    // Equality is exact here although the angles went through float trigonometry: rounding
    // restores the same whole degrees, and the parser builds the same matrix from them.
    EXPECT_EQ(back, layout) << xml;
  }

  const auto mesh = std::make_shared<const Mesh>(testing::MakeGridMesh(4, 3));
  // A single reference fills both eyes, which is the only mesh layout the writer accepts.
  const auto mesh_layout = SphericalFrameLayout::CreateMesh(
      EulerDegreesToMat3(10, 0, 0), MeshReference(SingleMeshReference(mesh)), LEFT_RIGHT);
  std::string xml;
  ASSERT_TRUE(SerializeSphericalMetadata(mesh_layout, &xml));
  SphericalFrameLayout back;
  ASSERT_TRUE(ParseSphericalMetadataXml(xml, &back)) << xml;
  EXPECT_EQ(back, mesh_layout);
  // Goes further than the layout comparison, which relies on mesh references being equal: the
  // bytes of the mesh must survive unchanged.
  EXPECT_EQ(back.mesh().left().mesh()->SerializeAsString(), mesh->SerializeAsString());
}

}  // namespace
}  // namespace tessaly

namespace tessaly {
namespace {

TEST(SphericalMetadataXmlTest, RegistersOneTraceScope) {
  SphericalFrameLayout layout;
  // Two calls, because the scope must be defined on the first one only. Other tests in the same
  // process may have parsed before, which does not change the expected count.
  ParseSphericalMetadataXml(Document(kEquirect), &layout);
  ParseSphericalMetadataXml(Document(kEquirect), &layout);
  int found = 0;
  for (const trevis::EventDefinition& d :
       trevis::EventRegistry::GetInstance()->GetEventDefinitions(0)) {
    std::string name;
    d.AppendName(&name);
    // In the registered name each double colon of the signature appears as ##, so the expected
    // text is spelled that way.
    if (name == "bool tessaly##ParseSphericalMetadataXml(const std##string &, "
                "tessaly##SphericalFrameLayout *)") {
      ++found;
      EXPECT_EQ(d.event_class, 1);
      EXPECT_EQ(d.flags, 0);
    }
  }
  // Zero would mean the scope is missing or has another name; two would mean that each call
  // registers it anew.
  EXPECT_EQ(found, 1);
}

}  // namespace
}  // namespace tessaly
