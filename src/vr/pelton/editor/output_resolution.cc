/*
 * Works out the panorama size that keeps an input's pixel density. The entry points narrow step by
 * step: a file path is parsed to metadata, and the metadata yields either crop fractions or
 * meshes. Both routes reduce the frame to one eye's view, take the highest density found in pixels
 * per degree, and end in ComputeForPpd, which turns it into a size. Errors are passed up
 * unchanged. Fitting a requested size to a stereo aspect is a separate calculation that shares
 * none of this.
 */
#include "vr/pelton/editor/output_resolution.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "absl/strings/str_cat.h"
#include "vr/tessaly/media/spherical_frame_layout.h"

namespace vr_pelton {
namespace lathe {
namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;

// Gives the part of a packed frame that belongs to one eye: 3840 x 1920 top-bottom becomes 3840 x
// 960. Integer halving drops an odd last row or column. The outputs are written before the mode is
// checked, so after an error they hold the full frame size.
util::Status ComputeSingleViewDimensions(int width, int height, tessaly::StereoMode mode,
                                         int* view_width, int* view_height) {
  *view_width = width;
  *view_height = height;
  switch (mode) {
    case tessaly::MONO: return util::OkStatus();
    case tessaly::TOP_BOTTOM: *view_height = height / 2; return util::OkStatus();
    case tessaly::LEFT_RIGHT: *view_width = width / 2; return util::OkStatus();
    default:
      return util::InvalidArgumentError(absl::StrCat("Unsupported stereo mode: ", static_cast<int>(mode)));
  }
}

}  // namespace

util::Status ComputeForPpd(double ppd, int* width, int* height) {
  if (width == nullptr || height == nullptr) {
    return util::InvalidArgumentError("output_mono_width and output_mono_height cannot be null");
  }
  // `r` is the pixel count for 90 degrees, so the width is four of them and the height two, which
  // keeps the result exactly 2:1. For 10.01, 900.9 rounds to 901 and gives 3604 x 1802. The range
  // check is done in double, before the conversion to int, and a refused density leaves the
  // outputs unwritten.
  const double r = std::round(ppd * 90.0);
  // A density from a degenerate crop or mesh must not turn into an undefined
  // conversion or a wrapped size.
  if (!(r >= 0) || r * 4.0 > std::numeric_limits<int32_t>::max()) {
    return util::InvalidArgumentError(
        absl::StrCat("Pixel density gives no representable output size: ", ppd));
  }
  *width = 4 * static_cast<int>(r);
  *height = 2 * static_cast<int>(r);
  return util::OkStatus();
}

util::Status ComputeOptimalResolutionForFullEquirectOutput(int width, int height,
                                                           tessaly::StereoMode mode,
                                                           double fov_fraction_x,
                                                           double fov_fraction_y,
                                                           int* out_width, int* out_height) {
  const double x = fov_fraction_x, y = fov_fraction_y;
  // Written so that NaN fractions are refused too.
  if (!(x > 0 && x <= 1 && y > 0 && y <= 1)) {
    return util::FailedPreconditionError("Input video contains invalid equirect crop");
  }
  int w = 0, h = 0;
  util::Status status = ComputeSingleViewDimensions(width, height, mode, &w, &h);
  if (!status.ok()) return status;
  // The denser axis decides, so neither loses detail. For 3840 x 1920 top-bottom with fractions
  // 0.5 and 1, the eye is 3840 x 960: 960 / 180 = 5.33 against 3840 / 180 = 21.33, which gives
  // 7680 x 3840.
  const double ppd = std::max(h / (y * 180.0), w / (x * 360.0));
  return ComputeForPpd(ppd, out_width, out_height);
}

util::Status ComputeOptimalResolutionForFullEquirectOutput(const PeltonMetadata& metadata,
                                                           int* out_width, int* out_height) {
  if (metadata.spherical_layout == nullptr) {
    return util::FailedPreconditionError("DIOPTRA metadata does not contain spherical frame layout");
  }
  // The limit is 2 and not 1 because halving a side of 1 for a stereo mode would give an eye of
  // size 0.
  if (metadata.width < 2 || metadata.height < 2) {
    return util::FailedPreconditionError("Input video has width or height of zero");
  }
  const tessaly::SphericalFrameLayout& layout = *metadata.spherical_layout;
  switch (layout.projection()) {
    case tessaly::MESH: {
      int w = 0, h = 0;
      util::Status status =
          ComputeSingleViewDimensions(metadata.width, metadata.height, layout.stereo_mode(), &w, &h);
      if (!status.ok()) return status;
      double ppd = 0;
      // The denser eye decides. If neither eye has an edge that counts, `ppd` stays 0 and the
      // result is 0 x 0 with an OK status.
      for (const tessaly::SingleMeshReference* eye : {&layout.mesh().left(), &layout.mesh().right()}) {
        if (eye->empty()) continue;
        ppd = std::max(ppd, ComputeMaxPixelsPerDegreeForMesh(*eye->mesh(), w, h, 0.15));
      }
      return ComputeForPpd(ppd, out_width, out_height);
    }
    case tessaly::EQUIRECTANGULAR: {
      // Crop values are the fractions cut from each side, so left and right of 0.25 leave 0.5
      // covered. Crops that leave nothing are refused by the range check in the called overload.
      const tessaly::SphericalFrameLayout::EquirectCrop& crop = layout.equirect_crop();
      return ComputeOptimalResolutionForFullEquirectOutput(
          metadata.width, metadata.height, layout.stereo_mode(), 1.0 - crop.left - crop.right,
          1.0 - crop.top - crop.bottom, out_width, out_height);
    }
    default:
      return util::FailedPreconditionError(absl::StrCat(
          "DIOPTRA metadata does not contain a mesh or equirect projection, but instead a "
          "projection of type: ",
          static_cast<int>(layout.projection())));
  }
}

util::Status ComputeOptimalResolutionForFullEquirectOutput(const std::string& input_file_path,
                                                           int* out_width, int* out_height) {
  if (input_file_path.empty()) return util::InvalidArgumentError("input_file_path must be specified");
  std::unique_ptr<PeltonMetadata> metadata = ParsePeltonVideoMetadata(input_file_path);
  if (metadata == nullptr) {
    return util::FailedPreconditionError("Couldn't parse valid DIOPTRA metadata from input file");
  }
  return ComputeOptimalResolutionForFullEquirectOutput(*metadata, out_width, out_height);
}

// Measures pixels against viewing angle for each pair of neighbouring indices, which are the edges
// along the strip; edges from one index to the next but one are not visited.
double ComputeMaxPixelsPerDegreeForMesh(const tessaly::Mesh& mesh, int width, int height,
                                        double max_radius) {
  const int num_vertices = mesh.vertices_size();
  const int num_indices = mesh.indices_size();
  double best = 0;
  for (int i = 0; i + 1 < num_indices; ++i) {
    // As unsigned values, negative indices become huge, so the single upper-bound test below
    // refuses them too. Equal neighbours, common where strips are joined, have no length.
    const uint32_t a = mesh.indices(i), b = mesh.indices(i + 1);
    if (a == b) continue;
    // Meshes come from files and are only sanitised later.
    if (a >= static_cast<uint32_t>(num_vertices) || b >= static_cast<uint32_t>(num_vertices)) continue;
    const tessaly::Mesh_Vertex& va = mesh.vertices(a);
    const tessaly::Mesh_Vertex& vb = mesh.vertices(b);
    const float ua = va.texture_coordinate().u(), va_v = va.texture_coordinate().v();
    const float ub = vb.texture_coordinate().u(), vb_v = vb.texture_coordinate().v();
    const auto radius = [](double u, double v) { return std::sqrt((0.5 - u) * (0.5 - u) + (0.5 - v) * (0.5 - v)); };
    // The comparisons here and below are negated so that NaN, which fails every ordered
    // comparison, leads to skipping the edge.
    if (!(radius(ua, va_v) <= max_radius) || !(radius(ub, vb_v) <= max_radius)) continue;
    const double du = static_cast<double>((ub - ua) * static_cast<float>(width));
    const double dv = static_cast<double>((vb_v - va_v) * static_cast<float>(height));
    const double d = std::sqrt(du * du + dv * dv);
    if (!(d >= 0.1)) continue;
    const double ax = va.position().x(), ay = va.position().y(), az = va.position().z();
    const double bx = vb.position().x(), by = vb.position().y(), bz = vb.position().z();
    const double norms = std::sqrt(ax * ax + ay * ay + az * az) * std::sqrt(bx * bx + by * by + bz * bz);
    if (!(norms > 0) || !std::isfinite(norms)) continue;
    // Rounding can push the quotient slightly past 1 for nearly parallel directions, and acos
    // would then return NaN.
    const double cosine = std::max(-1.0, std::min(1.0, (ax * bx + ay * by + az * bz) / norms));
    const double theta = std::acos(cosine) * kDegreesPerRadian;
    // Very small angles would inflate the quotient; an edge of 100 pixels over 10 degrees gives
    // 10.
    if (!(theta >= 0.1)) continue;
    best = std::max(best, d / theta);
  }
  return best;
}

util::Status NormalizeResolutionForFullEquirectOutput(StereoMode mode, int* width, int* height) {
  if (width == nullptr || height == nullptr) {
    return util::InvalidArgumentError("output_width and output_height cannot be null");
  }
  // One eye's full panorama is 2:1. Side by side doubles the width to 4:1, and stacking doubles
  // the height to 1:1.
  double aspect = 0;
  switch (mode) {
    case STEREO_MODE_MONO: aspect = 2.0; break;
    case STEREO_MODE_LEFT_RIGHT: aspect = 4.0; break;
    case STEREO_MODE_TOP_BOTTOM: aspect = 1.0; break;
    default:
      return util::InvalidArgumentError(absl::StrCat("Unsupported stereo mode: ", StereoMode_Name(mode)));
  }
  const double w = *width, h = *height;
  // A frame too wide for the aspect gets a new width, otherwise a new height: 3000 x 1000
  // left-right is 3:1, below 4:1, so the height becomes 4 * round(187.5) = 752. For 0 x 0 the
  // quotient is NaN, the test is false, and the height is computed as 0.
  if (w / h > aspect) {
    *width = 4 * static_cast<int>(std::round(aspect * h * 0.25));
  } else {
    *height = 4 * static_cast<int>(std::round(w / aspect * 0.25));
  }
  return util::OkStatus();
}

}  // namespace lathe
}  // namespace vr_pelton
