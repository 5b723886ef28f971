/*
 * Builds spherical frame layouts and compares them. The named factories funnel into one
 * constructor for flat and equirectangular frames, one for meshes and one for composites; members
 * a constructor does not set keep their defaults. The crop accessors turn edge fractions into
 * degrees and abort on an invalid crop.
 */
#include "vr/tessaly/media/spherical_frame_layout.h"

#include "glog/logging.h"

namespace tessaly {

bool SphericalFrameLayout::EquirectCrop::is_valid() const {
  // Comparisons with NaN are false, so a NaN in any field fails here. The sums must stay strictly
  // below 1: 0.5 and 0.5 are refused because nothing would remain.
  return top >= 0 && bottom >= 0 && left >= 0 && right >= 0 && top + bottom < 1 &&
         left + right < 1;
}

bool SphericalFrameLayout::EquirectCrop::is_cropped() const {
  return top != 0 || bottom != 0 || left != 0 || right != 0;
}

double SphericalFrameLayout::EquirectCrop::GetLeftInDegrees() const {
  CHECK(is_valid());
  // A left cut of 0.25 puts the edge at 0.25 * 360 - 180 = -90 degrees.
  return left * 360 - 180;
}

double SphericalFrameLayout::EquirectCrop::GetRightInDegrees() const {
  CHECK(is_valid());
  return (1 - right) * 360 - 180;
}

double SphericalFrameLayout::EquirectCrop::GetBottomInDegrees() const {
  CHECK(is_valid());
  return bottom * 180 - 90;
}

double SphericalFrameLayout::EquirectCrop::GetTopInDegrees() const {
  CHECK(is_valid());
  // The top cut is measured down from the pole at +90, hence 1 - top: a cut of 0.25 gives 0.75 *
  // 180 - 90 = 45.
  return (1 - top) * 180 - 90;
}

SphericalFrameLayout::SphericalFrameLayout() = default;

SphericalFrameLayout::SphericalFrameLayout(Projection projection, const glm::mat3& rotation,
                                           const EquirectCrop& crop, StereoMode stereo_mode)
    : stereo_mode_(stereo_mode), projection_(projection), equirect_crop_(crop),
      rotation_(rotation) {
  // CHECK stays active in release builds, so an invalid crop ends the process instead of producing
  // a layout.
  CHECK(equirect_crop_.is_valid());
}

SphericalFrameLayout::SphericalFrameLayout(const glm::mat3& rotation, const MeshReference& mesh,
                                           StereoMode stereo_mode)
    : stereo_mode_(stereo_mode), projection_(MESH), mesh_(mesh), rotation_(rotation) {}

// The optional is filled even from an empty list, which keeps a composite distinct from a layout
// that has no configs.
SphericalFrameLayout::SphericalFrameLayout(const glm::mat3& rotation,
                                           const std::vector<RenderingConfig>& configs)
    : stereo_mode_(UNSPECIFIED_STEREO_MODE), projection_(UNSPECIFIED_PROJECTION),
      rotation_(rotation), rendering_configs_(configs) {}

SphericalFrameLayout SphericalFrameLayout::Create2D(StereoMode stereo_mode) {
  return SphericalFrameLayout(RECTANGULAR, kMat3Identity, EquirectCrop(), stereo_mode);
}

SphericalFrameLayout SphericalFrameLayout::CreateEquirectangular(const glm::mat3& rotation,
                                                                 StereoMode stereo_mode) {
  return SphericalFrameLayout(EQUIRECTANGULAR, rotation, EquirectCrop(), stereo_mode);
}

SphericalFrameLayout SphericalFrameLayout::CreateEquirectangular(const glm::mat3& rotation,
                                                                 StereoMode stereo_mode,
                                                                 const EquirectCrop& crop) {
  return SphericalFrameLayout(EQUIRECTANGULAR, rotation, crop, stereo_mode);
}

SphericalFrameLayout SphericalFrameLayout::CreateMesh(const glm::mat3& rotation,
                                                      const MeshReference& mesh,
                                                      StereoMode stereo_mode) {
  return SphericalFrameLayout(rotation, mesh, stereo_mode);
}

SphericalFrameLayout SphericalFrameLayout::CreateComposite(
    const glm::mat3& rotation, const std::vector<RenderingConfig>& configs) {
  return SphericalFrameLayout(rotation, configs);
}

bool SphericalFrameLayout::operator==(const SphericalFrameLayout& other) const {
  if (projection_ != other.projection_ || stereo_mode_ != other.stereo_mode_) return false;
  for (int col = 0; col < 3; ++col) {
    for (int row = 0; row < 3; ++row) {
      // Exact comparison: a NaN entry makes the layouts unequal, while 0.0 and -0.0 match.
      if (!(rotation_[col][row] == other.rotation_[col][row])) return false;
    }
  }
  if (projection_ == MESH && mesh_ != other.mesh_) return false;
  if (rendering_configs_.has_value() != other.rendering_configs_.has_value()) return false;
  // By now both sides hold configs or neither does, so checking this side is enough before
  // dereferencing both.
  return !rendering_configs_ || *rendering_configs_ == *other.rendering_configs_;
}

}  // namespace tessaly
