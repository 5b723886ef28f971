// One rendering pass of a composite spherical frame layout: which meshes the
// two eyes use and where their halves of the frame lie.
#ifndef VR_TESSALY_MEDIA_RENDERING_CONFIG_H_
#define VR_TESSALY_MEDIA_RENDERING_CONFIG_H_

#include <cstdint>

#include "glm/vec2.hpp"
#include "glm/vec4.hpp"
#include "vr/tessaly/media/mesh_reference.h"
#include "vr/tessaly/proto/projection.pb.h"

namespace tessaly {

class RenderingConfig {
 public:
  struct FeatheringAlphas {
    float values[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    bool operator==(const FeatheringAlphas& other) const;
    bool operator!=(const FeatheringAlphas& other) const { return !(*this == other); }
  };

  // Both eye meshes must be present and the stereo mode given (checked).
  RenderingConfig(StereoMode stereo_mode, MeshReference mesh);

  // Both eye meshes present, a stereo mode, and the scale, offset and factors
  // that must be fractions within [0, 1].
  bool IsValid() const;

  const SingleMeshReference& GetEyeMesh(Eye eye) const;
  // Texture-coordinate scale of one eye: the stereo layout halves u or v.
  glm::vec2 GetEyeUvScale() const;
  // Texture-coordinate offset of one eye's part of the frame; v = 0 is the
  // bottom edge, so the left (top) eye of a top-bottom frame starts at 0.5.
  glm::vec2 GetEyeUvOffset(Eye eye) const;

  StereoMode stereo_mode() const { return stereo_mode_; }
  const MeshReference& mesh() const { return mesh_; }
  int32_t key() const { return key_; }
  const glm::vec2& uv_scale() const { return uv_scale_; }
  const glm::vec2& uv_offset() const { return uv_offset_; }
  const glm::vec4& factors() const { return factors_; }
  float scalar() const { return scalar_; }
  const FeatheringAlphas& feathering_alphas() const { return feathering_alphas_; }

  bool operator==(const RenderingConfig& other) const;
  bool operator!=(const RenderingConfig& other) const { return !(*this == other); }

 private:
  int32_t key_ = 0;
  glm::vec2 uv_scale_{1, 1};
  glm::vec2 uv_offset_{0, 0};
  glm::vec4 factors_{1, 1, 1, 1};
  float scalar_ = 0;
  FeatheringAlphas feathering_alphas_;
  StereoMode stereo_mode_;
  MeshReference mesh_;
};

}  // namespace tessaly

#endif  // VR_TESSALY_MEDIA_RENDERING_CONFIG_H_
