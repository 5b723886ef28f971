// Spherical-video metadata injection into an existing MP4 or MOV file, and
// the version-1 spherical XML (written and read).
//
// Injection writes the version-2 boxes (st3d, and sv3d holding an
// equirectangular or mesh projection) into the first video track's sample
// entry and, when asked, the version-1 RDF/XML in a user-type box of that
// track, by rewriting the movie box; the media data is never re-encoded.
//
//   vr_pelton::InjectSphericalMetadataOptions options;
//   options.input_path = options.output_path = "clip.mp4";  // in place
//   options.stereo_mode = dioptra::kLeftRight;
//   options.fov_x = options.fov_y = 180;
//   util::Status s = vr_pelton::InjectSphericalMetadata(options);
#ifndef VR_PELTON_VIDEO_MP4_SPHERICAL_INJECT_H_
#define VR_PELTON_VIDEO_MP4_SPHERICAL_INJECT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "absl/types/optional.h"
#include "atoms/atom_moov.h"
#include "atoms/atom_st3d.h"
#include "atoms/format_status.h"
#include "atoms/modify_moov.h"
#include "util/task/status.h"
#include "util/task/statusor.h"
#include "vr/pelton/stitch/pano_crop.h"
#include "vr/tessaly/proto/mesh.pb.h"

namespace vr_pelton {

// The user type of the version-1 box: UUID ffcc8263-f855-4a93-8814-587a02521fdd.
extern const char kSphericalV1UiidId[16];
// The namespace of the version-1 spherical elements.
extern const char kOSphericalNamespace[];

struct InjectSphericalMetadataOptions {
  // File to read.
  std::string input_path;
  // File to write; the input itself (by any path that names it) means the
  // file is rewritten in place.
  std::string output_path;
  // Frame packing of the video.
  dioptra::StereoMode stereo_mode = dioptra::kMono;
  // Empty for an equirectangular projection; for a mesh projection one mesh
  // (mono) or two, left eye then right eye (stereo).
  std::vector<tessaly::Mesh> meshes;
  // Horizontal and vertical field of view in degrees of the equirectangular
  // projection, in (0, 360] and (0, 180]; also the version-1 crop (with
  // meshes, only that, and only with inject_v1).
  double fov_x = 0;
  double fov_y = 0;
  // Also write the version-1 XML box.
  bool inject_v1 = false;
  // Size of the video frame in pixels, for the version-1 crop.
  int32_t width = 0;
  int32_t height = 0;
  // How a file rewritten in place (`output_path` the same string as
  // `input_path`) is treated: kCompact for the engine's own unfinished
  // output only, which then carries no free space but is lost to a crash in
  // the rewrite.
  dioptra::InPlaceRewrite in_place = dioptra::InPlaceRewrite::kCrashSafe;
  // Runs the moment `output_path` holds a new file (ModifyMoov); empty:
  // none.
  std::function<void()> on_placed;
};

// Validates the options, builds the boxes and rewrites the movie box.
// INVALID_ARGUMENT for bad options; the editor's error codes for the rest
// (UNEXPECTED_ERROR for bad version-1 settings, FILE_FORMAT_ERROR for files
// without a video track or sample entry, read and write errors). A version-1
// request without a frame size on a file that cannot be read reports why the
// file cannot be read.
util::Status InjectSphericalMetadata(const InjectSphericalMetadataOptions& options);

// The version-1 XML of an equirectangular video: without a crop the full
// frame is the full panorama. INVALID_ARGUMENT for an unknown stereo mode, a
// start angle out of range or a crop whose numbers do not fit.
util::StatusOr<std::string> GetSphericalMetadataXML(const absl::optional<PanoCrop>& crop,
                                                    dioptra::StereoMode stereo_mode);

// Reads the projection, stereo mode and crop of a version-1 XML text. The
// outputs are written only on success; a crop that does not fit inside its
// panorama reads as no crop.
util::Status ParseSphericalMetadataXML(const std::string& xml, absl::optional<PanoCrop>* crop,
                                       dioptra::StereoMode* stereo_mode);

// The first track user-type box of the file's movie box that holds valid
// version-1 XML. FAILED_PRECONDITION "No moov atom found in video" or "No
// valid v1 spherical metadata found".
util::Status ParseSphericalMetadataV1FromFile(const std::string& path,
                                              absl::optional<PanoCrop>* crop,
                                              dioptra::StereoMode* stereo_mode);

// The bytes of an st3d box of `stereo_mode`; *out is replaced on success.
dioptra::FormatStatus EncodeAtomST3D(const dioptra::StereoMode& stereo_mode, std::string* out);

// The bytes of an sv3d box: svhd with `metadata_source`, then proj holding a
// default prhd and the box in `projection_box` (which must hold exactly one
// complete box; code 2 otherwise).
dioptra::FormatStatus EncodeAtomSV3D(const std::string& projection_box,
                                     const std::string& metadata_source, std::string* out);

// The bytes of an mshp box of one mesh (mono) or two (left, right); code 1
// when the mesh codec refuses the meshes. *out is replaced on success.
dioptra::FormatStatus EncodeAtomMSHP(const tessaly::Mesh& mesh, std::string* out);
dioptra::FormatStatus EncodeAtomMSHP(const tessaly::Mesh& left, const tessaly::Mesh& right,
                                     std::string* out);

}  // namespace vr_pelton

namespace dioptra {

// Writes a version-1 box naming `stitching_software` into the first video
// track of `moov`. Code 1 for settings out of range or an unknown mode.
FormatStatus InjectSphericalV1MetadataToMoov(const std::string& stitching_software,
                                             StereoMode stereo_mode, int width, int height,
                                             double fov_x, double fov_y, AtomMOOV* moov);

}  // namespace dioptra

#endif  // VR_PELTON_VIDEO_MP4_SPHERICAL_INJECT_H_
