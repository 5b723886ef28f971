// How a decoded video frame maps onto the viewing sphere: its projection, how
// the two eyes share the frame, the sphere's rotation, the part of an
// equirectangular panorama the frame covers, and for mesh projections the
// mesh of each eye. Layouts are plain values; copies share the meshes.
//
//   auto layout = tessaly::SphericalFrameLayout::CreateEquirectangular(
//       tessaly::EulerDegreesToMat3(yaw, pitch, 0), tessaly::LEFT_RIGHT);
//   if (layout.projection() == tessaly::EQUIRECTANGULAR) ...
#ifndef VR_TESSALY_MEDIA_SPHERICAL_FRAME_LAYOUT_H_
#define VR_TESSALY_MEDIA_SPHERICAL_FRAME_LAYOUT_H_

#include <optional>
#include <vector>

#include "glm/mat3x3.hpp"
#include "vr/tessaly/common/math_util.h"
#include "vr/tessaly/media/mesh_reference.h"
#include "vr/tessaly/media/rendering_config.h"
#include "vr/tessaly/proto/projection.pb.h"

namespace tessaly {

class SphericalFrameLayout {
 public:
  // Fractions of the full 360x180-degree panorama cut away at each edge.
  struct EquirectCrop {
    EquirectCrop() = default;
    EquirectCrop(double top, double bottom, double left, double right)
        : top(top), bottom(bottom), left(left), right(right) {}

    // No negative fraction, and something left over in each direction. A NaN
    // makes the crop invalid.
    bool is_valid() const;
    bool is_cropped() const;

    // Edges in degrees of longitude (-180 to 180) and latitude (-90 to 90).
    // Each requires is_valid() (checked).
    double GetLeftInDegrees() const;
    double GetRightInDegrees() const;
    double GetBottomInDegrees() const;
    double GetTopInDegrees() const;

    double top = 0;
    double bottom = 0;
    double left = 0;
    double right = 0;
  };

  // Mono, flat frame, identity rotation.
  SphericalFrameLayout();
  // `crop` must be valid (checked).
  SphericalFrameLayout(Projection projection, const glm::mat3& rotation, const EquirectCrop& crop,
                       StereoMode stereo_mode);
  // A mesh projection.
  SphericalFrameLayout(const glm::mat3& rotation, const MeshReference& mesh,
                       StereoMode stereo_mode);
  // A composite of rendering passes; projection and stereo mode unspecified.
  SphericalFrameLayout(const glm::mat3& rotation, const std::vector<RenderingConfig>& configs);

  static SphericalFrameLayout Create2D(StereoMode stereo_mode);
  static SphericalFrameLayout CreateEquirectangular(const glm::mat3& rotation,
                                                    StereoMode stereo_mode);
  static SphericalFrameLayout CreateEquirectangular(const glm::mat3& rotation,
                                                    StereoMode stereo_mode,
                                                    const EquirectCrop& crop);
  static SphericalFrameLayout CreateMesh(const glm::mat3& rotation, const MeshReference& mesh,
                                         StereoMode stereo_mode);
  static SphericalFrameLayout CreateComposite(const glm::mat3& rotation,
                                              const std::vector<RenderingConfig>& configs);

  StereoMode stereo_mode() const { return stereo_mode_; }
  Projection projection() const { return projection_; }
  const MeshReference& mesh() const { return mesh_; }
  const EquirectCrop& equirect_crop() const { return equirect_crop_; }
  const glm::mat3& rotation() const { return rotation_; }
  const std::optional<std::vector<RenderingConfig>>& rendering_configs() const {
    return rendering_configs_;
  }

  // Compares projection, stereo mode, rotation (exactly), the meshes of mesh
  // layouts and the rendering configs. The crop takes no part.
  bool operator==(const SphericalFrameLayout& other) const;
  bool operator!=(const SphericalFrameLayout& other) const { return !(*this == other); }

 private:
  StereoMode stereo_mode_ = MONO;
  Projection projection_ = RECTANGULAR;
  MeshReference mesh_;
  EquirectCrop equirect_crop_;
  glm::mat3 rotation_ = kMat3Identity;
  std::optional<std::vector<RenderingConfig>> rendering_configs_;
};

}  // namespace tessaly

#endif  // VR_TESSALY_MEDIA_SPHERICAL_FRAME_LAYOUT_H_
