/*
 * Writes spherical-video metadata into MP4 movie boxes and reads the version-1 XML back.
 * InjectSphericalMetadata checks its options, formats the version-1 XML if asked, checks the
 * sample tables of the input, and then hands the movie-box editor a closure that builds the
 * version-2 boxes. Reading goes the other way: the movie box is found, the user-type box of a
 * track is taken, and its XML becomes a stereo mode and an optional crop. The Encode functions
 * build single boxes as bytes with the same helpers, and InjectSphericalV1MetadataToMoov works on
 * a movie box already in memory. Angles are in degrees, and crops are in pixels of the full
 * panorama.
 */
#include "vr/pelton/video/mp4/spherical_inject.h"

#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "atoms/atom_equi.h"
#include "atoms/atom_mshp.h"
#include "atoms/atom_prhd.h"
#include "atoms/atom_proj.h"
#include "atoms/atom_reader.h"
#include "atoms/atom_svhd.h"
#include "atoms/atom_trak.h"
#include "atoms/atom_uuid.h"
#include "atoms/binary_stream.h"
#include "atoms/modify_moov.h"
#include "base/stringprintf.h"
#include "glog/logging.h"
#include "util/files/same_file.h"
#include "vr/pelton/proto/pelton_error_space.h"
#include "vr/pelton/video/mp4/moov_finder.h"
#include "xml/xpath_util.h"

namespace vr_pelton {

// The extern declarations in the header give these constants external linkage; a const at
// namespace scope would otherwise be private to this source file.
const char kSphericalV1UiidId[16] = {'\xff', '\xcc', '\x82', '\x63', '\xf8', '\x55',
                                     '\x4a', '\x93', '\x88', '\x14', '\x58', '\x7a',
                                     '\x02', '\x52', '\x1f', '\xdd'};
const char kOSphericalNamespace[] = "http://ns.google.com/videos/1.0/spherical/";

namespace {

// The published prefix: players (ffmpeg among them) look for the element
// names with this prefix as text, not through the namespace. The reader binds
// its own prefix to the namespace URI, so files written with another prefix
// (this engine's earlier "OSpherical") still read.
#define SPHERICAL_V1_HEADER                                                   \
  "\n"                                                                        \
  "<rdf:SphericalVideo xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"\n" \
  "                    xmlns:GSpherical=\"http://ns.google.com/videos/1.0/spherical/\">\n" \
  "  <GSpherical:Spherical>true</GSpherical:Spherical>\n"                    \
  "  <GSpherical:Stitched>true</GSpherical:Stitched>\n"                      \
  "  <GSpherical:ProjectionType>equirectangular</GSpherical:ProjectionType>\n"

// The %s takes a StereoKeyword result. This piece follows the software name in each template, so
// the keyword is the first argument, or the second where the software is itself a %s.
#define SPHERICAL_V1_STEREO                                  \
  "  <GSpherical:SourceCount>2</GSpherical:SourceCount>\n"  \
  "  <GSpherical:StereoMode>%s</GSpherical:StereoMode>\n"

// Takes six values in this order: left, top, crop width and crop height as int, then the full
// width and height as double. They pass through variable arguments, so a value of another type is
// not converted and the behaviour is undefined.
#define SPHERICAL_V1_CROP                                                                      \
  "  <GSpherical:CroppedAreaLeftPixels>%d</GSpherical:CroppedAreaLeftPixels>\n"               \
  "  <GSpherical:CroppedAreaTopPixels>%d</GSpherical:CroppedAreaTopPixels>\n"                 \
  "  <GSpherical:CroppedAreaImageWidthPixels>%d</GSpherical:CroppedAreaImageWidthPixels>\n"   \
  "  <GSpherical:CroppedAreaImageHeightPixels>%d</GSpherical:CroppedAreaImageHeightPixels>\n" \
  "  <GSpherical:FullPanoWidthPixels>%.0f</GSpherical:FullPanoWidthPixels>\n"                 \
  "  <GSpherical:FullPanoHeightPixels>%.0f</GSpherical:FullPanoHeightPixels>\n"

// The argument is joined to its neighbours as adjacent literals, so it must be a string literal.
// Passing "%s" opens a slot for a name given at run time.
#define SPHERICAL_V1_SOFTWARE(name) \
  "  <GSpherical:StitchingSoftware>" name "</GSpherical:StitchingSoftware>\n"

#define SPHERICAL_V1_FOOTER "</rdf:SphericalVideo>\n"

// The pieces merge at compile time into one format string, so the arguments of a StringPrintf call
// must follow the order in which the pieces appear here.
constexpr char kSphericalV1NoCropXml[] = SPHERICAL_V1_HEADER SPHERICAL_V1_SOFTWARE(
    "DIOPTRA Lathe") SPHERICAL_V1_STEREO SPHERICAL_V1_FOOTER;
constexpr char kSphericalV1CroppedEquirectXml[] = SPHERICAL_V1_HEADER SPHERICAL_V1_SOFTWARE(
    "DIOPTRA Lathe") SPHERICAL_V1_STEREO SPHERICAL_V1_CROP SPHERICAL_V1_FOOTER;
// The cropped template with the software named by the caller.
constexpr char kSphericalV1CroppedEquirectNamedXml[] = SPHERICAL_V1_HEADER
    SPHERICAL_V1_SOFTWARE("%s") SPHERICAL_V1_STEREO SPHERICAL_V1_CROP SPHERICAL_V1_FOOTER;

// Returns nullptr for a mode outside the three cases. Callers must test for that before
// formatting, since a null pointer must not reach %s.
const char* StereoKeyword(dioptra::StereoMode mode) {
  switch (mode) {
    case dioptra::kMono:
      return "mono";
    case dioptra::kTopBottom:
      return "top-bottom";
    case dioptra::kLeftRight:
      return "left-right";
  }
  return nullptr;
}

// A double that truncates to an int32 without overflow.
bool FitsInt32(double value) {
  // The cast drops the fraction, so values up to one unit beyond the int32 limits are still good:
  // -2147483648.5 becomes -2147483648. Both bounds are exact as doubles and are themselves
  // excluded.
  return std::isfinite(value) && value > -2147483649.0 && value < 2147483648.0;
}

// The length is passed because the array has no terminating zero.
std::string SphericalV1UserType() { return std::string(kSphericalV1UiidId, 16); }

dioptra::FormatStatus FormatError(absl::string_view message) {
  return dioptra::FormatStatus(dioptra::FORMAT_UNEXPECTED_ERROR, message);
}

// Field-of-view and frame-size checks shared by both version-1 writers; the
// comparisons are written so that NaN fails them.
bool ValidV1Settings(double fov_x, double fov_y, double width, double height) {
  // Zero angles are refused because both writers divide by them to get the full panorama. The
  // upper limits keep that panorama from coming out smaller than the frame.
  return fov_y > 0 && fov_y <= 180 && fov_x > 0 && fov_x <= 360 && width > 0 && height > 0;
}

std::unique_ptr<dioptra::AtomUUID> MakeV1Box(const std::string& xml) {
  auto box = std::make_unique<dioptra::AtomUUID>();
  box->user_type = SphericalV1UserType();
  box->payload = xml;
  box->Update();
  return box;
}

// Takes over the projection box and nests it: svhd first, then proj with a default prhd followed
// by the projection.
std::unique_ptr<dioptra::AtomSV3D> MakeSv3d(std::unique_ptr<dioptra::Atom> projection,
                                            const std::string& metadata_source) {
  auto sv3d = std::make_unique<dioptra::AtomSV3D>();
  auto svhd = std::make_unique<AtomSVHD>();
  svhd->set_metadata_source(metadata_source);
  sv3d->AddChild(std::move(svhd));
  auto proj = std::make_unique<AtomPROJ>();
  proj->AddChild(std::make_unique<AtomPRHD>());
  proj->AddChild(std::move(projection));
  sv3d->AddChild(std::move(proj));
  return sv3d;
}

dioptra::FormatStatus EncodeBox(const dioptra::Atom& box, std::string* out) {
  dioptra::MemoryBinaryWriter writer;
  // A failed write returns before the assignment below, so *out keeps its old contents on error.
  DIOPTRA_RETURN_IF_ERROR(dioptra::WriteAtom(box, &writer));
  *out = writer.GetContents();
  return dioptra::FormatOk();
}

// The text of the first match of `query`, stripped and lower-cased.
util::StatusOr<std::string> QueryText(const XPathUtil& xpath, const std::string& query) {
  util::StatusOr<std::string> text = xpath.SafeGetFirstMatchContent(query);
  // Any lookup failure becomes the same error, which lets callers treat an optional element as
  // simply absent.
  if (!text.ok()) {
    return util::FailedPreconditionError(
        absl::StrCat("ParseSphericalMetadataXML: does not contain: ", query));
  }
  // Padding and letter case in the file do not matter to callers: " Top-Bottom " compares equal to
  // "top-bottom".
  std::string value(absl::StripAsciiWhitespace(text.value()));
  absl::AsciiStrToLower(&value);
  return value;
}

// An int32 element; absent when missing or not a decimal integer.
absl::optional<int32_t> QueryInt(const XPathUtil& xpath, const std::string& query) {
  util::StatusOr<std::string> text = QueryText(xpath, query);
  if (!text.ok()) return absl::nullopt;
  const std::string& digits = text.value();
  // One leading sign is allowed. A sign with nothing after it, or an empty text, leaves start at
  // the end of the string and counts as absent.
  size_t start = (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) ? 1 : 0;
  if (start == digits.size()) return absl::nullopt;
  for (size_t i = start; i < digits.size(); ++i) {
    // Text such as "12.5" or "1e3" is refused whole rather than read up to the first odd
    // character.
    if (digits[i] < '0' || digits[i] > '9') return absl::nullopt;
  }
  int32_t value = 0;
  // The digits are known to be well formed here, so this fails for values beyond int32, such as
  // 3000000000.
  if (!absl::SimpleAtoi(digits, &value)) return absl::nullopt;
  return value;
}

}  // namespace

util::StatusOr<std::string> GetSphericalMetadataXML(const absl::optional<PanoCrop>& crop,
                                                    dioptra::StereoMode stereo_mode) {
  const char* keyword = StereoKeyword(stereo_mode);
  if (keyword == nullptr) {
    return util::InvalidArgumentError(StringPrintf(
        "Invalid stereo mode for GetSphericalMetadataXML: %d", static_cast<int>(stereo_mode)));
  }
  // Without a crop the stereo mode is the only value to fill in, and the XML carries no panorama
  // sizes. The parser then reports no crop either.
  if (!crop.has_value()) return StringPrintf(kSphericalV1NoCropXml, keyword);
  const PanoCrop& c = *crop;
  // The range test is written in the positive and then negated, so that a NaN angle is refused.
  if (!(c.pitch_start >= -90 && c.pitch_start <= 90 && c.yaw_start >= -180 &&
        c.yaw_start <= 180)) {
    return util::InvalidArgumentError("Invalid start tilt/yaw for GetSphericalMetadataXML");
  }
  // Turns the start angles into pixels from the left and top edges. A yaw of -90 in a panorama
  // 4000 wide gives 90 * 4000 / 360 = 1000; a pitch of -45 in one 2000 high gives 45 * 2000 / 180
  // = 500.
  const double left = (c.yaw_start + 180) * c.full_width / 360;
  const double top = (c.pitch_start + 90) * c.full_height / 180;
  const double full_width = std::round(c.full_width);
  const double full_height = std::round(c.full_height);
  // This has to come before the casts below, because converting an out-of-range double to int32_t
  // is undefined. The full sizes are printed as doubles but are held to the same range, or
  // QueryInt would read them back as absent.
  if (!FitsInt32(left) || !FitsInt32(top) || !FitsInt32(full_width) || !FitsInt32(full_height)) {
    return util::InvalidArgumentError("Invalid panorama size for GetSphericalMetadataXML");
  }
  return StringPrintf(kSphericalV1CroppedEquirectXml, keyword, static_cast<int32_t>(left),
                      static_cast<int32_t>(top), c.crop_width, c.crop_height, full_width,
                      full_height);
}

util::Status ParseSphericalMetadataXML(const std::string& xml, absl::optional<PanoCrop>* crop,
                                       dioptra::StereoMode* stereo_mode) {
  XPathUtil xpath;
  if (!xpath.InitFromString(xml)) {
    return util::FailedPreconditionError(
        "Failed to initialize xpath parser for xml spherical metadata");
  }
  // The queries below use this prefix, so it must be bound before the first of them runs.
  if (!xpath.RegisterNamespace("OSpherical", kOSphericalNamespace)) {
    return util::FailedPreconditionError(
        "Failed to register OSpherical namespace with xpath parser for xml spherical metadata");
  }
  util::StatusOr<std::string> projection = QueryText(xpath, "//OSpherical:ProjectionType");
  if (!projection.ok()) return projection.status();
  if (projection.value() != "equirectangular") {
    return util::InvalidArgumentError(
        "ParseSphericalMetadataXML: metadata projection is not equirectangular");
  }

  // A missing stereo element means mono, while an unknown word in it is an error.
  dioptra::StereoMode mode = dioptra::kMono;
  util::StatusOr<std::string> mode_text = QueryText(xpath, "//OSpherical:StereoMode");
  if (mode_text.ok()) {
    if (mode_text.value() == "top-bottom") {
      mode = dioptra::kTopBottom;
    } else if (mode_text.value() == "left-right") {
      mode = dioptra::kLeftRight;
    } else if (mode_text.value() != "mono") {
      return util::FailedPreconditionError(absl::StrCat(
          "ParseSphericalMetadataXML: metadata contains invalid stereo mode: ", mode_text.value()));
    }
  }

  const absl::optional<int32_t> full_width = QueryInt(xpath, "//OSpherical:FullPanoWidthPixels");
  const absl::optional<int32_t> full_height =
      QueryInt(xpath, "//OSpherical:FullPanoHeightPixels");
  absl::optional<PanoCrop> result;
  // A crop is measured against the full panorama, so without both full sizes the crop elements are
  // not read at all and the result is no crop.
  if (full_width.has_value() && full_height.has_value()) {
    PanoCrop c;
    c.full_width = *full_width;
    c.full_height = *full_height;
    // Starts from a crop that covers the whole panorama. The horizontal and vertical elements then
    // narrow it separately, so a file may give one without the other.
    c.crop_width = *full_width;
    c.crop_height = *full_height;
    c.yaw_start = -180;
    c.pitch_start = -90;
    if (const auto w = QueryInt(xpath, "//OSpherical:CroppedAreaImageWidthPixels")) {
      c.crop_width = *w;
      if (const auto l = QueryInt(xpath, "//OSpherical:CroppedAreaLeftPixels")) {
        // Reverses the writer's formula: a left edge of 1000 in 4000 pixels is 90 degrees, which
        // gives a yaw of -90. The cast keeps the product with 360 out of int32 arithmetic, where a
        // large offset would overflow.
        c.yaw_start = static_cast<double>(*l) * 360 / c.full_width - 180;
      } else {
        // A width without a left edge is taken as a centred crop.
        c = PanoCrop::CenterCrop(c);
      }
    }
    if (const auto h = QueryInt(xpath, "//OSpherical:CroppedAreaImageHeightPixels")) {
      c.crop_height = *h;
      if (const auto t = QueryInt(xpath, "//OSpherical:CroppedAreaTopPixels")) {
        c.pitch_start = static_cast<double>(*t) * 180 / c.full_height - 90;
      } else {
        // The yaw worked out in the width step is put back after centring, so that a left edge
        // given in the file still counts when only the top edge is missing.
        const double yaw = c.yaw_start;
        c = PanoCrop::CenterCrop(c);
        c.yaw_start = yaw;
      }
    }
    // A crop that does not fit inside a real panorama describes nothing
    // usable: read it as the full frame.
    const bool fits = c.full_width > 0 && c.full_height > 0 && c.crop_width > 0 &&
                      c.crop_height > 0 && c.crop_width <= c.full_width &&
                      c.crop_height <= c.full_height;
    if (fits) result = c;
  }
  *stereo_mode = mode;
  *crop = result;
  return util::OkStatus();
}

util::Status ParseSphericalMetadataV1FromFile(const std::string& path,
                                              absl::optional<PanoCrop>* crop,
                                              dioptra::StereoMode* stereo_mode) {
  if (crop == nullptr || stereo_mode == nullptr) {
    return util::InvalidArgumentError("crop and stereo_mode must not be null");
  }
  dioptra::FileBinaryReader reader(path);
  const uint64_t size = reader.Size();
  std::unique_ptr<dioptra::Atom> moov;
  // Walks the top-level boxes in file order and drops those before the movie box. A box that
  // cannot be read ends the walk, and the file is then reported as having no moov.
  while (moov == nullptr && reader.Tell() < size) {
    std::unique_ptr<dioptra::Atom> box = dioptra::ReadAtom(&reader);
    if (box == nullptr) break;
    if (dynamic_cast<dioptra::AtomMOOV*>(box.get()) != nullptr) moov = std::move(box);
  }
  if (moov == nullptr) return util::FailedPreconditionError("No moov atom found in video");
  // The cast holds because the loop above keeps a box only after dynamic_cast has shown it to be
  // an AtomMOOV.
  for (dioptra::AtomTRAK* track : static_cast<dioptra::AtomMOOV&>(*moov).tracks()) {
    const dioptra::AtomUUID* uuid = dioptra::FindChild<dioptra::AtomUUID>(*track);
    if (uuid == nullptr) continue;
    absl::optional<PanoCrop> parsed_crop;
    dioptra::StereoMode parsed_mode = dioptra::kMono;
    // A user-type box may hold something else entirely, so a payload that does not parse is no
    // error; the search goes on with the next track.
    if (ParseSphericalMetadataXML(uuid->payload, &parsed_crop, &parsed_mode).ok()) {
      *crop = parsed_crop;
      *stereo_mode = parsed_mode;
      return util::OkStatus();
    }
  }
  return util::FailedPreconditionError("No valid v1 spherical metadata found");
}

// The output path is not handed to the editor until the last step, so a refusal by the option or
// table checks comes before any rewriting.
util::Status InjectSphericalMetadata(const InjectSphericalMetadataOptions& options) {
  const size_t mesh_count = options.meshes.size();
  const bool mono = options.stereo_mode == dioptra::kMono;
  if (mesh_count == 0) {
    // Written so that NaN angles fail the range checks.
    const bool fov_in_range =
        options.fov_x > 0 && options.fov_x <= 360 && options.fov_y > 0 && options.fov_y <= 180;
    if (!fov_in_range) {
      return util::InvalidArgumentError(
          "When injecting EQUI proj data, fov_x must be in range (0,360] and fov_y in range "
          "(0,180]");
    }
    // Only a size of exactly 0 counts as not set. A negative size, or a zero size together with
    // meshes, is refused further down by ValidV1Settings and gets a different error code.
    if (options.inject_v1 && (options.width == 0 || options.height == 0)) {
      // A caller that could not read the frame size usually could not read
      // the file: its reason is the one to report.
      dioptra::FormatStatus file = dioptra::CheckVideoFile(options.input_path);
      if (!file.ok()) return PeltonStatusFromFormatStatus(file);
      util::Status tables = CheckVideoTrackTables(options.input_path);
      if (!tables.ok()) return tables;
      return util::InvalidArgumentError(
          "Video dimensions must be set for v1 metadata injection");
    }
  } else {
    // Angles that are not numbers count as set.
    const bool fov_set = options.fov_x > 0 || options.fov_y > 0 || std::isnan(options.fov_x) ||
                         std::isnan(options.fov_y);
    // With meshes the angles describe nothing but the version-1 crop, so setting them without
    // inject_v1 is treated as a contradiction.
    if (!options.inject_v1 && fov_set) {
      return util::InvalidArgumentError(
          "Both meshes and fov parameters may not be set in InjectSphericalMetadataOptions "
          "without inject_v1");
    }
    if (mono && mesh_count != 1) {
      return util::InvalidArgumentError(
          "When injecting MSHP proj data, you must specify 1 mesh for mono");
    }
    if (!mono && mesh_count != 2) {
      return util::InvalidArgumentError(
          "When injecting MSHP proj data, you must specify 2 meshes for stereo");
    }
  }

  // Stays null when version 1 is not requested, and is passed on to the movie-box injection as
  // null.
  std::unique_ptr<dioptra::AtomUUID> v1_box;
  if (options.inject_v1) {
    if (!ValidV1Settings(options.fov_x, options.fov_y, options.width, options.height)) {
      return PeltonStatusFromFormatStatus(FormatError("Invalid v1 metadata settings."));
    }
    PanoCrop crop;
    // Scales the frame up to the panorama it was cut from: a frame 1920 wide that covers 180 of
    // 360 degrees belongs to a panorama 1920 * 2 = 3840 wide.
    crop.full_width = options.width * (360 / options.fov_x);
    crop.full_height = options.height * (180 / options.fov_y);
    crop.crop_width = options.width;
    crop.crop_height = options.height;
    crop.yaw_start = -180;
    crop.pitch_start = -90;
    util::StatusOr<std::string> xml =
        GetSphericalMetadataXML(PanoCrop::CenterCrop(crop), options.stereo_mode);
    if (!xml.ok()) {
      // The XML writer's INVALID_ARGUMENT is replaced by the format error code, so all faults in
      // version-1 settings found at this stage share one code.
      return PeltonStatusFromFormatStatus(FormatError(xml.status().message()));
    }
    v1_box = MakeV1Box(xml.value());
  }

  const dioptra::StereoMode mode = options.stereo_mode;
  // A file whose sample tables cannot be right is refused with its fault
  // rather than given metadata that then describes a broken video.
  util::Status tables = CheckVideoTrackTables(options.input_path);
  if (!tables.ok()) return tables;

  // The closure refers to options and v1_box in this frame, so it must not outlive the call. It
  // also moves v1_box out, so it can deliver that box only once.
  dioptra::MoovModifier modifier = [&options, &v1_box, mode](dioptra::AtomMOOV* moov) {
    std::unique_ptr<dioptra::Atom> projection;
    const std::vector<tessaly::Mesh>& meshes = options.meshes;
    if (meshes.empty()) {
      auto equi = std::make_unique<AtomEQUI>();
      // Each bound is the fraction of the panorama cut off at that edge, and opposite edges are
      // equal because the picture is centred. A fov_y of 90 gives (1 - 0.5) / 2 = 0.25 at the top
      // and at the bottom; the full 180 gives 0.
      equi->bounds_top = equi->bounds_bottom = (1 - options.fov_y / 180) / 2;
      equi->bounds_left = equi->bounds_right = (1 - options.fov_x / 360) / 2;
      projection = std::move(equi);
    } else {
      std::unique_ptr<AtomMSHP> mshp;
      if (mode == dioptra::kMono && meshes.size() == 1) {
        mshp = std::make_unique<AtomMSHP>(meshes[0]);
      } else if (mode != dioptra::kMono && meshes.size() == 2) {
        mshp = std::make_unique<AtomMSHP>(meshes[0], meshes[1]);
      } else {
        // The count checks at the start already refuse such a pairing. This branch keeps a null
        // mshp from being used below if those checks ever change.
        LOG(ERROR) << "Stereo mode does not match the number of meshes.";
        return FormatError("Unable to create projection atom");
      }
      // A constructor cannot return a status, so the result of encoding the meshes has to be asked
      // for before the box is used.
      if (!mshp->encode_status().ok()) {
        return FormatError(
            absl::StrCat("Unable to create projection atom: ", mshp->encode_status().message()));
      }
      projection = std::move(mshp);
    }
    return dioptra::InjectSphericalMetadataToMoov(
        mode, MakeSv3d(std::move(projection), std::string()), std::move(v1_box), moov);
  };
  // The compact rewrite needs both the option and paths that are one name. If kCompact is set but
  // the names differ, the ordinary rewrite runs.
  const bool compact = options.in_place == dioptra::InPlaceRewrite::kCompact &&
                       dioptra::IsOneName(options.input_path, options.output_path);
  return PeltonStatusFromFormatStatus(
      compact ? dioptra::ModifyMoovCompactly(modifier, options.output_path)
              : dioptra::ModifyMoov(modifier, options.input_path, options.output_path,
                                    options.on_placed));
}

dioptra::FormatStatus EncodeAtomST3D(const dioptra::StereoMode& stereo_mode, std::string* out) {
  dioptra::AtomST3D st3d;
  st3d.stereo_mode = stereo_mode;
  return EncodeBox(st3d, out);
}

dioptra::FormatStatus EncodeAtomSV3D(const std::string& projection_box,
                                     const std::string& metadata_source, std::string* out) {
  dioptra::MemoryBinaryReader reader(projection_box);
  std::unique_ptr<dioptra::Atom> projection = dioptra::ReadAtom(&reader);
  // A single box is read, so a position short of the end means there are bytes left over, for
  // instance a second box, and the input is refused.
  if (projection == nullptr || reader.Tell() != projection_box.size()) {
    return dioptra::FormatStatus(dioptra::FORMAT_FILE_FORMAT_ERROR,
                                 "Cannot parse the projection box");
  }
  return EncodeBox(*MakeSv3d(std::move(projection), metadata_source), out);
}

dioptra::FormatStatus EncodeAtomMSHP(const tessaly::Mesh& mesh, std::string* out) {
  // The temporary box lives until EncodeBox returns, which is enough because only its bytes are
  // kept.
  return EncodeBox(AtomMSHP(mesh), out);
}

dioptra::FormatStatus EncodeAtomMSHP(const tessaly::Mesh& left, const tessaly::Mesh& right,
                                     std::string* out) {
  return EncodeBox(AtomMSHP(left, right), out);
}

}  // namespace vr_pelton

namespace dioptra {

FormatStatus InjectSphericalV1MetadataToMoov(const std::string& stitching_software,
                                             StereoMode stereo_mode, int width, int height,
                                             double fov_x, double fov_y, AtomMOOV* moov) {
  // These helpers sit in an unnamed namespace inside vr_pelton. They can be named from here only
  // because this function is in the same source file.
  if (!vr_pelton::ValidV1Settings(fov_x, fov_y, width, height)) {
    return FormatStatus(FORMAT_UNEXPECTED_ERROR, "Invalid v1 metadata settings.");
  }
  const char* keyword = vr_pelton::StereoKeyword(stereo_mode);
  if (keyword == nullptr) {
    return FormatStatus(FORMAT_UNEXPECTED_ERROR,
                        StringPrintf("Invalid stereo mode: %d", static_cast<int>(stereo_mode)));
  }
  // Works out the centred crop directly, without a PanoCrop. A 1920 by 1080 frame covering 180 by
  // 90 degrees gives a panorama of 3840 by 2160, with the left edge at (3840 - 1920) / 2 = 960 and
  // the top edge at 540.
  const double full_width = width * 360 / fov_x;
  const double full_height = height * 180 / fov_y;
  const double left = (full_width - width) * 0.5;
  const double top = (full_height - height) * 0.5;
  const double rounded_width = std::round(full_width);
  const double rounded_height = std::round(full_height);
  // Very small angles pass ValidV1Settings but make a huge panorama, so the results are checked
  // again before the casts below.
  if (!vr_pelton::FitsInt32(left) || !vr_pelton::FitsInt32(top) ||
      !vr_pelton::FitsInt32(rounded_width) || !vr_pelton::FitsInt32(rounded_height)) {
    return FormatStatus(FORMAT_UNEXPECTED_ERROR, "Invalid v1 metadata settings.");
  }
  // The named template has the software slot ahead of the stereo slot, so the name goes first,
  // then the keyword and the six crop values.
  const std::string xml = StringPrintf(
      vr_pelton::kSphericalV1CroppedEquirectNamedXml, stitching_software.c_str(), keyword,
      static_cast<int32_t>(left), static_cast<int32_t>(top), width, height, rounded_width,
      rounded_height);
  // The null stands where InjectSphericalMetadata passes its sv3d box; this call supplies only the
  // version-1 box.
  return InjectSphericalMetadataToMoov(stereo_mode, nullptr, vr_pelton::MakeV1Box(xml), moov);
}

}  // namespace dioptra
