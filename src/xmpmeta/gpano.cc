/*
 * Turns the GPano properties in a photo's XMP into a PanoMetaData and writes one back as
 * properties. FromXmp has ParseSection read the standard section, then the extended one if that
 * fails; a usable section needs four crop numbers and a positive full size, while the rest is
 * optional. An absent initial heading or pitch is computed from the crop, so sizes must be read
 * and checked first. Serialize goes the other way and stops at the first property that cannot be
 * written. HasAnyPanoMetaData asks a weaker question, whether a GPano property is present at all.
 */
#include "xmpmeta/gpano.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "xmpmeta/external/miniglog/glog/logging.h"
#include "xmpmeta/xml/deserializer_impl.h"
#include "xmpmeta/xml/search.h"
#include "xmpmeta/xml/utils.h"
#include "xmpmeta/xmp_parser.h"

namespace xmpmeta {
namespace {

constexpr char kPrefix[] = "GPano";
constexpr char kNamespaceHref[] = "http://ns.google.com/photos/1.0/panorama/";

// A default angle from crop numbers too large for a real photo stays at the
// end of the int range instead of wrapping to an arbitrary value.
int SaturatedInt(long long v) {
  // The template argument is spelled out because the limits are ints and clamp needs its three
  // arguments to share one type.
  return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

// On failure only the crop and full-size fields can have been touched, since the optional ones are
// read after the last `return false`. FromXmp relies on this when it parses a second section into
// the same object.
bool ParseSection(xmlDocPtr doc, PanoMetaData* meta) {
  xml::DeserializerImpl d(xml::GetFirstDescriptionElement(doc));
  if (!d.ParseInt(kPrefix, "CroppedAreaLeftPixels", &meta->cropped_left) ||
      !d.ParseInt(kPrefix, "CroppedAreaTopPixels", &meta->cropped_top) ||
      !d.ParseInt(kPrefix, "CroppedAreaImageWidthPixels", &meta->cropped_width) ||
      !d.ParseInt(kPrefix, "CroppedAreaImageHeightPixels", &meta->cropped_height)) {
    return false;
  }
  // The second spelling is tried only when the first does not parse, so the first wins where a
  // file carries both.
  if (!d.ParseInt(kPrefix, "FullPanoWidthPixels", &meta->full_width) &&
      !d.ParseInt(kPrefix, "FullPanoImageWidthPixels", &meta->full_width)) {
    return false;
  }
  if (!d.ParseInt(kPrefix, "FullPanoHeightPixels", &meta->full_height) &&
      !d.ParseInt(kPrefix, "FullPanoImageHeightPixels", &meta->full_height)) {
    return false;
  }
  // Both full sizes are divisors below, so zero has to be refused before the default angles are
  // computed.
  if (meta->full_width <= 0 || meta->full_height <= 0) {
    XMP_LOG(ERROR) << "Unexpected gpano dimensions:"
                   << " width=" << meta->full_width << " height=" << meta->full_height;
    return false;
  }
  // Defaults put the initial view at the centre of the cropped area. Computed
  // in 64 bits so huge crop numbers from a file cannot overflow.
  if (!d.ParseInt(kPrefix, "InitialViewHeadingDegrees", &meta->initial_heading_degrees)) {
    // A crop 3000 wide at left 500 in a panorama 4000 wide has its centre at 1500 + 500 = 2000,
    // giving 2000 * 360 / 4000 = 180 degrees.
    const long long centre = meta->cropped_width / 2 + static_cast<long long>(meta->cropped_left);
    meta->initial_heading_degrees = SaturatedInt(centre * 360 / meta->full_width);
  }
  if (!d.ParseInt(kPrefix, "InitialViewPitchDegrees", &meta->initial_pitch_degrees)) {
    // The same with 180 degrees over the full height: 1500 high at top 250 of 2000 gives 1000 *
    // 180 / 2000 = 90.
    const long long centre = meta->cropped_height / 2 + static_cast<long long>(meta->cropped_top);
    meta->initial_pitch_degrees = SaturatedInt(centre * 180 / meta->full_height);
  }
  // The results of the optional reads from here on are ignored, so a missing property does not
  // make the section fail.
  d.ParseInt(kPrefix, "InitialViewRollDegrees", &meta->initial_roll_degrees);
  d.ParseFloat(kPrefix, "PoseHeadingDegrees", &meta->pose_heading_degrees);
  d.ParseFloat(kPrefix, "PosePitchDegrees", &meta->pose_pitch_degrees);
  d.ParseFloat(kPrefix, "PoseRollDegrees", &meta->pose_roll_degrees);
  std::string projection;
  // Another projection name does not refuse the section; the type that `meta` already holds stays.
  if (d.ParseString(kPrefix, "ProjectionType", &projection) && projection == "equirectangular") {
    meta->projection_type = ProjectionType(ProjectionType::kEquirectangular);
  }
  d.ParseBoolean(kPrefix, "UsePanoramaViewer", &meta->use_panorama_viewer);
  return true;
}

bool HasGPanoIn(xmlDocPtr doc) {
  if (doc == nullptr) return false;
  xmlNodePtr first = xml::GetFirstDescriptionElement(doc);
  // Sibling Descriptions describe the same photo (exiftool writes one per
  // namespace).
  for (xmlNodePtr description = first; description != nullptr; description = description->next) {
    // Whitespace between elements shows up as text nodes, which are skipped here. `first` cannot
    // be null inside the loop, because the loop starts from it.
    if (description->type != XML_ELEMENT_NODE || description->name == nullptr ||
        !xmlStrEqual(description->name, first->name)) {
      continue;
    }
    for (xmlAttr* attr = description->properties; attr != nullptr; attr = attr->next) {
      // The match is on the prefix as written in the file, not on the namespace URI. Attributes
      // without a namespace have a null `ns`.
      if (attr->ns != nullptr && attr->ns->prefix != nullptr &&
          std::strcmp(reinterpret_cast<const char*>(attr->ns->prefix), kPrefix) == 0) {
        return true;
      }
    }
    // Properties may also be stored as child elements, which the attribute loop does not see.
    if (xml::DepthFirstSearch(description, kPrefix, "") != nullptr) return true;
  }
  return false;
}

}  // namespace

// The values are taken unchecked, so the object can hold a full size that ParseSection would
// refuse.
std::unique_ptr<GPano> GPano::CreateFromData(const PanoMetaData& meta) {
  auto gpano = std::make_unique<GPano>();
  gpano->meta_ = meta;
  return gpano;
}

std::unique_ptr<GPano> GPano::FromXmp(const XmpData& xmp) {
  auto gpano = std::make_unique<GPano>();
  // When the standard section fails part way, values it left behind do no harm: the extended
  // section must supply each required number again to succeed.
  if (ParseSection(xmp.StandardSection(), &gpano->meta_) ||
      ParseSection(xmp.ExtendedSection(), &gpano->meta_)) {
    return gpano;
  }
  return nullptr;
}

// An unreadable header and a photo without usable GPano data both give null, so callers cannot
// tell them apart.
std::unique_ptr<GPano> GPano::FromJpegFile(const std::string& filename) {
  XmpData xmp;
  if (!ReadXmpHeader(filename, false, &xmp)) return nullptr;
  return FromXmp(xmp);
}

// True does not promise that FromXmp succeeds: a single GPano attribute of any name is enough
// here, while parsing needs all the sizes.
bool GPano::HasAnyPanoMetaData(const XmpData& xmp) {
  return HasGPanoIn(xmp.StandardSection()) || HasGPanoIn(xmp.ExtendedSection());
}

void GPano::GetNamespaces(std::unordered_map<std::string, std::string>* ns_name_href_map) const {
  if (ns_name_href_map == nullptr) {
    XMP_LOG(ERROR) << "Namespace list or own namespace is null";
    return;
  }
  ns_name_href_map->emplace(kPrefix, kNamespaceHref);
}

bool GPano::Serialize(xml::Serializer* serializer) const {
  if (serializer == nullptr) {
    XMP_LOG(ERROR) << "Serializer is null";
    return false;
  }
  // Full sizes are written under the first spelling ParseSection tries, so a photo read through
  // the other spelling changes names when written.
  const std::pair<const char*, int> ints[] = {
      {"CroppedAreaLeftPixels", meta_.cropped_left},
      {"CroppedAreaTopPixels", meta_.cropped_top},
      {"CroppedAreaImageWidthPixels", meta_.cropped_width},
      {"CroppedAreaImageHeightPixels", meta_.cropped_height},
      {"FullPanoWidthPixels", meta_.full_width},
      {"FullPanoHeightPixels", meta_.full_height},
      {"InitialViewHeadingDegrees", meta_.initial_heading_degrees},
      {"InitialViewPitchDegrees", meta_.initial_pitch_degrees},
      {"InitialViewRollDegrees", meta_.initial_roll_degrees},
  };
  for (const auto& property : ints) {
    if (!serializer->WriteProperty(kPrefix, property.first, std::to_string(property.second))) {
      return false;
    }
  }
  // `!(x == 0)` so that a NaN pose is written too.
  if (!(meta_.pose_heading_degrees == 0) || !(meta_.pose_pitch_degrees == 0) ||
      !(meta_.pose_roll_degrees == 0)) {
    // One non-zero angle brings out all three: a heading of 10.5 alone writes 10.500000, 0.000000
    // and 0.000000. std::to_string keeps six decimals.
    if (!serializer->WriteProperty(kPrefix, "PoseHeadingDegrees",
                                   std::to_string(meta_.pose_heading_degrees)) ||
        !serializer->WriteProperty(kPrefix, "PosePitchDegrees",
                                   std::to_string(meta_.pose_pitch_degrees)) ||
        !serializer->WriteProperty(kPrefix, "PoseRollDegrees",
                                   std::to_string(meta_.pose_roll_degrees))) {
      return false;
    }
  }
  if (!serializer->WriteProperty(kPrefix, "ProjectionType", meta_.projection_type.ToString())) {
    return false;
  }
  // The flag is written only when false; a true flag is expressed by leaving the property out.
  if (meta_.use_panorama_viewer) return true;
  return serializer->WriteProperty(kPrefix, "UsePanoramaViewer", "False");
}

}  // namespace xmpmeta
