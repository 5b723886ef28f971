/*
 * Converts between spherical-video XML and frame layouts. Reading parses the document with
 * tinyxml2, lets a visitor collect the properties of the first root element, and then checks the
 * collected values and builds the layout. Writing goes the other way and recovers heading and
 * pitch from the rotation matrix. Both directions assign their output only once nothing can fail
 * any more, so a failed call leaves the caller's value as it was.
 */
#include "vr/tessaly/media/spherical_metadata.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "glog/logging.h"
#include "tinyxml2.h"
#include "trevis/events.h"
#include "vr/tessaly/common/math_util.h"
#include "vr/tessaly/geometry/mesh_util.h"
#include "vr/tessaly/media/bitstream/bit_reader.h"
#include "vr/tessaly/projection_codec/mesh_decoder_sink.h"

namespace tessaly {
namespace {

constexpr char kRootName[] = "rdf:SphericalVideo";
// tinyxml2 does not resolve namespaces, so the prefixes are matched as literal text. A document
// that binds another prefix to the same namespace is not recognized; the namespace names below are
// only written, not compared.
constexpr char kPropertyPrefix[] = "GSpherical:";
constexpr char kRdfNamespace[] = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr char kSphericalNamespace[] = "http://ns.google.com/videos/1.0/spherical/";
constexpr char kStitchingSoftware[] = "DIOPTRA Lathe";

// Collects the properties of one document into fields that the parser reads after the walk. It
// serves a single walk, because depth_ is not reset afterwards. Unusable values do not stop the
// walk: the field keeps what it held, and the caller decides whether that is enough.
class SphericalMetadataXmlVisitor : public tinyxml2::XMLVisitor {
 public:
  bool VisitEnter(const tinyxml2::XMLDocument&) override { return true; }
  bool VisitExit(const tinyxml2::XMLDocument&) override { return true; }

  // Returning false skips only the children of this element. tinyxml2 still calls VisitExit, whose
  // result decides whether the siblings follow, so a rejected mesh does not keep later properties
  // from being read.
  bool VisitEnter(const tinyxml2::XMLElement& element, const tinyxml2::XMLAttribute*) override {
    const int depth = depth_++;
    if (depth == 0) {
      // A wrong root name leaves found_header_ false, and VisitExit then ends the walk.
      if (std::strcmp(element.Name(), kRootName) != 0) return false;
      found_header_ = true;
      return true;
    }
    // Only direct children of the root are properties; anything nested deeper is ignored.
    if (depth > 1) return true;
    const char* text = element.GetText();
    // GetText() gives null for an empty element or one that starts with a child element.
    if (text == nullptr || !absl::StartsWith(element.Name(), kPropertyPrefix)) return true;
    const absl::string_view name = absl::string_view(element.Name()).substr(
        std::strlen(kPropertyPrefix));
    if (name == "Spherical") {
      // Text that is not a boolean leaves the field false. The integer queries below likewise keep
      // 0 when the text is no number.
      element.QueryBoolText(&spherical_);
    } else if (name == "ProjectionType") {
      projection_ = text;
    } else if (name == "StereoMode") {
      stereo_mode_ = text;
    } else if (name == "PoseHeadingDegrees") {
      element.QueryIntText(&heading_);
    } else if (name == "PosePitchDegrees") {
      element.QueryIntText(&pitch_);
    } else if (name == "MeshProto") {
      return ReadMeshProto(text);
    } else if (name == "ProjectionPrivate") {
      return ReadProjectionPrivate(text);
    }
    return true;
  }

  bool VisitExit(const tinyxml2::XMLElement&) override {
    // Leaving the root ends the walk: only the first root element counts.
    if (depth_ == 1) return false;
    // Not reached for the root, so depth_ is 1 between properties: a child raises it to 2 on entry
    // and this brings it back.
    --depth_;
    return true;
  }

  bool found_header() const { return found_header_; }
  bool spherical() const { return spherical_; }
  const std::string& projection() const { return projection_; }
  const std::string& stereo_mode() const { return stereo_mode_; }
  int heading() const { return heading_; }
  int pitch() const { return pitch_; }
  const std::shared_ptr<const Mesh>& mesh() const { return mesh_; }

 private:
  bool ReadMeshProto(const char* text) {
    std::string bytes;
    if (!absl::Base64Unescape(text, &bytes)) {
      LOG(ERROR) << "Invalid mesh data.";
      return false;
    }
    auto mesh = std::make_shared<Mesh>();
    if (!mesh->ParseFromString(bytes)) {
      LOG(ERROR) << "Failed to parse mesh.";
      return false;
    }
    // Checked before the mesh is stored, so an index that names no vertex cannot reach code that
    // looks vertices up by it.
    const util::Status indices = ValidateMeshIndices(*mesh);
    if (!indices.ok()) {
      LOG(ERROR) << "Failed to parse mesh: " << indices.message();
      return false;
    }
    // Assigned only after each check has passed, so a mesh from an earlier element survives a bad
    // later one.
    mesh_ = std::move(mesh);
    return true;
  }

  bool ReadProjectionPrivate(const char* text) {
    std::string bytes;
    if (!absl::Base64Unescape(text, &bytes)) {
      LOG(ERROR) << "Invalid mesh data.";
      return false;
    }
    // The first four bytes hold the version and flags. The check also keeps size() - 4 below from
    // wrapping around.
    if (bytes.size() < 4) {
      LOG(ERROR) << "ProjectionPrivate not large enough.";
      return false;
    }
    const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
    BitReader reader(data, bytes.size());
    // The reads must stay in this order, 8 bits and then 24; together they cover the four bytes
    // that the payload pointer skips.
    const uint8_t version = reader.ReadUint<uint8_t>(8);
    const uint32_t flags = reader.ReadUint<uint32_t>(24);
    std::vector<MeshCollection> collections;
    MeshDecoderSink::DecodeBoxContents(version, flags, data + 4, bytes.size() - 4, &collections);
    // The layout takes a single mesh for both eyes, so exactly one collection with one mesh is
    // accepted. The size test comes first because collections[0] needs an element.
    if (collections.size() != 1 || collections[0].meshes.size() != 1) {
      LOG(ERROR) << "Unexpected number of meshes.";
      return false;
    }
    mesh_ = collections[0].meshes[0];
    return true;
  }

  // Number of elements entered and not yet left.
  int depth_ = 0;
  bool found_header_ = false;
  bool spherical_ = false;
  std::string projection_;
  std::string stereo_mode_;
  // Null until a mesh element has been read successfully.
  std::shared_ptr<const Mesh> mesh_;
  int heading_ = 0;
  int pitch_ = 0;
};

// The text is written without XML escaping, so callers must pass none of the markup characters.
// Base64, numbers and the fixed words used here contain none.
void AddStringTag(const std::string& name, const std::string& text, std::ostringstream* out) {
  *out << "<" << kPropertyPrefix << name << ">" << text << "</" << kPropertyPrefix << name
       << ">";
}

void AddBoolTag(const std::string& name, bool value, std::ostringstream* out) {
  AddStringTag(name, value ? "true" : "false", out);
}

void AddIntTag(const std::string& name, int value, std::ostringstream* out) {
  AddStringTag(name, std::to_string(value), out);
}

// The words match those the parser compares with, but cube-map is only written: the parser refuses
// it.
std::string ProjectionText(Projection projection) {
  switch (projection) {
    case EQUIRECTANGULAR: return "equirectangular";
    case CUBE_MAP: return "cube-map";
    case MESH: return "mesh";
    default:
      LOG(ERROR) << "Unsupported projection : " << static_cast<int>(projection) << "."
                 << " Treating it as RECTANGULAR";
      return "invalid-projection";
  }
}

// Modes without a word of their own are logged and written as mono, so they come back from a read
// as MONO.
std::string StereoModeText(StereoMode mode) {
  switch (mode) {
    case MONO: return "mono";
    case UNSPECIFIED_STEREO_MODE:
      LOG(ERROR) << "Treating UNSPECIFIED_STEREO_MODE as MONO";
      return "mono";
    case LEFT_RIGHT: return "left-right";
    case TOP_BOTTOM: return "top-bottom";
    default:
      LOG(ERROR) << "Unsupported stereo mode : " << static_cast<int>(mode) << "."
                 << " Treating it as MONO";
      return "mono";
  }
}

// Whole degrees, halves away from zero; a non-finite angle (from a
// non-rotation matrix) counts as no turn.
int RoundDegrees(float radians) {
  const float degrees = std::round(radians * 57.29577951308232f);
  // Converting a NaN or an out-of-range float to int is undefined behavior, so both are caught
  // before the cast.
  if (!std::isfinite(degrees) || std::fabs(degrees) > 1e6f) return 0;
  return static_cast<int>(degrees);
}

}  // namespace

bool ParseSphericalMetadataXml(const std::string& xml, SphericalFrameLayout* layout) {
  // One name on every compiler, rather than the compiler's own signature text.
  static const int32_t trace_event_id = trevis::internal::DefineScopeSite(
      "bool tessaly::ParseSphericalMetadataXml(const std::string &, "
      "tessaly::SphericalFrameLayout *)");
  trevis::AutoScopeIf<true> trace_scope(&trace_event_id);
  // Collapsing whitespace also trims the ends of a text, so a projection word on its own indented
  // line still matches.
  tinyxml2::XMLDocument document(true, tinyxml2::COLLAPSE_WHITESPACE);
  const tinyxml2::XMLError error = document.Parse(xml.data(), xml.size());
  if (error != tinyxml2::XML_SUCCESS) {
    LOG(ERROR) << "Unable to parse XML: " << static_cast<int>(error);
    return false;
  }
  SphericalMetadataXmlVisitor visitor;
  // The result is in the visitor's fields; the return value of Accept says nothing about success.
  document.Accept(&visitor);
  if (!visitor.found_header()) {
    LOG(ERROR) << "Did not find RDF/XML spherical metadata header";
    return false;
  }
  // A missing Spherical property ends here too, since the field starts out false.
  if (!visitor.spherical()) {
    LOG(ERROR) << "Spherical metadata isn't spherical";
    return false;
  }
  // Holds for a missing or empty property and for unknown words, which are logged without failing
  // the parse.
  StereoMode stereo_mode = MONO;
  const std::string& stereo = visitor.stereo_mode();
  if (stereo == "left-right") {
    stereo_mode = LEFT_RIGHT;
  } else if (stereo == "top-bottom") {
    stereo_mode = TOP_BOTTOM;
  } else if (!stereo.empty() && stereo != "mono") {
    LOG(ERROR) << "Unrecognized stereo mode: " << stereo;
  }
  const glm::mat3 rotation = EulerDegreesToMat3(visitor.heading(), visitor.pitch(), 0);
  const std::string& projection = visitor.projection();
  if (projection == "equirectangular") {
    *layout = SphericalFrameLayout::CreateEquirectangular(rotation, stereo_mode);
    return true;
  }
  if (projection == "mesh") {
    // Null both when no mesh element was present and when each one was rejected.
    if (!visitor.mesh()) {
      LOG(ERROR) << "Mesh projection without a usable mesh.";
      return false;
    }
    const SingleMeshReference mesh(visitor.mesh());
    *layout = SphericalFrameLayout::CreateMesh(rotation, MeshReference(mesh, mesh), stereo_mode);
    return true;
  }
  LOG(ERROR) << "Unrecognized projection: " << projection;
  return false;
}

bool SerializeSphericalMetadata(const SphericalFrameLayout& layout, std::string* xml) {
  // Composite layouts have an unspecified projection and are therefore refused here.
  if (layout.projection() == UNSPECIFIED_PROJECTION || layout.projection() == RECTANGULAR) {
    LOG(ERROR) << "Layout is not spherical.";
    return false;
  }
  std::ostringstream out;
  out << "<" << kRootName << " xmlns:rdf=\"" << kRdfNamespace << "\" xmlns:GSpherical=\""
      << kSphericalNamespace << "\">";
  AddBoolTag("Spherical", true, &out);
  AddBoolTag("Stitched", true, &out);
  AddStringTag("StitchingSoftware", kStitchingSoftware, &out);
  AddStringTag("ProjectionType", ProjectionText(layout.projection()), &out);
  AddStringTag("StereoMode", StereoModeText(layout.stereo_mode()), &out);

  if (layout.projection() == MESH) {
    const MeshReference& meshes = layout.mesh();
    // The format has room for one mesh. This comes before the empty check, so a layout with a mesh
    // for one eye only is reported as having different meshes.
    if (meshes.left() != meshes.right()) {
      LOG(ERROR) << "Layout contains different meshes for left and right eyes, which is "
                    "unsupported";
      return false;
    }
    if (meshes.left().empty()) {
      LOG(ERROR) << "Layout has no mesh to serialize.";
      return false;
    }
    std::string bytes;
    const Mesh& mesh = *meshes.left().mesh();
    // Serializing a message without its required fields is refused up front:
    // the library would otherwise stop the process.
    if (!mesh.IsInitialized() || !mesh.SerializeToString(&bytes)) {
      LOG(ERROR) << "Failed to serialize the mesh.";
      return false;
    }
    // The serialized mesh is binary and could not stand in XML text unencoded.
    AddStringTag("MeshProto", absl::Base64Escape(bytes), &out);
  }

  // The rotation is Ry(heading) * Rx(pitch) (* Rz(roll), which the format
  // does not carry): the forward column (sin h cos p, -sin p, cos h cos p)
  // gives both angles over the whole heading range.
  const glm::mat3& r = layout.rotation();  // r[column][row]
  // cos p is a common positive factor for pitches inside +-90 degrees, so it drops out. For
  // heading 135 and pitch 60 this is atan2(0.354, -0.354) = 135 degrees, where asin alone could
  // not tell 135 from 45.
  const float heading = std::atan2(r[2][0], r[2][2]);
  // Rounding can push the entry slightly past 1, where asin returns NaN and a pitch of 90 would be
  // written as no pitch at all.
  const float pitch = std::asin(std::max(-1.0f, std::min(1.0f, -r[2][1])));
  const int heading_degrees = RoundDegrees(heading);
  const int pitch_degrees = RoundDegrees(pitch);
  // Zero angles are left out because the parser starts from 0. This is decided after rounding, so
  // a turn of 0.4 degrees is dropped as well.
  if (heading_degrees != 0) AddIntTag("PoseHeadingDegrees", heading_degrees, &out);
  if (pitch_degrees != 0) AddIntTag("PosePitchDegrees", pitch_degrees, &out);
  out << "</" << kRootName << ">";
  *xml = out.str();
  return true;
}

}  // namespace tessaly
