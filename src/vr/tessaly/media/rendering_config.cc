/*
 * Validates a rendering pass and works out which part of the frame's texture each eye samples. The
 * stereo mode picks a fixed per-eye offset for a full frame, which the pass's own scale and offset
 * then transform. Equality covers all fields, with meshes compared through their references.
 */
#include "vr/tessaly/media/rendering_config.h"

#include "glog/logging.h"

namespace tessaly {
namespace {

// NaN fails both comparisons and is therefore rejected.
bool IsFraction(float f) { return f >= 0.0f && f <= 1.0f; }

struct EyeOffsets {
  glm::vec2 left;
  glm::vec2 right;
};

const EyeOffsets& LeftRightOffsets() {
  static const EyeOffsets offsets{{0.0f, 0.0f}, {0.5f, 0.0f}};
  return offsets;
}

const EyeOffsets& TopBottomOffsets() {
  static const EyeOffsets offsets{{0.0f, 0.5f}, {0.0f, 0.0f}};
  return offsets;
}

}  // namespace

bool RenderingConfig::FeatheringAlphas::operator==(const FeatheringAlphas& other) const {
  for (int i = 0; i < 8; ++i) {
    if (!(values[i] == other.values[i])) return false;
  }
  return true;
}

RenderingConfig::RenderingConfig(StereoMode stereo_mode, MeshReference mesh)
    : stereo_mode_(stereo_mode), mesh_(std::move(mesh)) {
  // The other fields still hold their defaults, which pass, so only an empty eye mesh or an
  // unspecified stereo mode aborts here.
  CHECK(IsValid());
}

bool RenderingConfig::IsValid() const {
  return !mesh_.left().empty() && !mesh_.right().empty() &&
         stereo_mode_ != UNSPECIFIED_STEREO_MODE && IsFraction(uv_scale_.x) &&
         IsFraction(uv_offset_.y) && IsFraction(factors_.x) && IsFraction(factors_.y) &&
         IsFraction(factors_.z) && IsFraction(factors_.w);
}

const SingleMeshReference& RenderingConfig::GetEyeMesh(Eye eye) const {
  return eye == LEFT_EYE ? mesh_.left() : mesh_.right();
}

glm::vec2 RenderingConfig::GetEyeUvScale() const {
  switch (stereo_mode_) {
    case LEFT_RIGHT: return {uv_scale_.x * 0.5f, uv_scale_.y};
    case TOP_BOTTOM: return {uv_scale_.x, uv_scale_.y * 0.5f};
    // Other modes give both eyes the whole region.
    default: return uv_scale_;
  }
}

glm::vec2 RenderingConfig::GetEyeUvOffset(Eye eye) const {
  const EyeOffsets* offsets;
  switch (stereo_mode_) {
    case LEFT_RIGHT: offsets = &LeftRightOffsets(); break;
    case TOP_BOTTOM: offsets = &TopBottomOffsets(); break;
    default: return uv_offset_;
  }
  const glm::vec2& k = eye == LEFT_EYE ? offsets->left : offsets->right;
  // The eye's offset is scaled before the pass's offset is added. In a left-right frame with
  // uv_scale_.x 0.5 and uv_offset_.x 0.25, the right eye starts at 0.5 * 0.5 + 0.25 = 0.5.
  return {k.x * uv_scale_.x + uv_offset_.x, k.y * uv_scale_.y + uv_offset_.y};
}

// A new field must be added here too, or passes differing only in it compare equal.
bool RenderingConfig::operator==(const RenderingConfig& other) const {
  return mesh_ == other.mesh_ && stereo_mode_ == other.stereo_mode_ && key_ == other.key_ &&
         uv_scale_.x == other.uv_scale_.x && uv_scale_.y == other.uv_scale_.y &&
         uv_offset_.x == other.uv_offset_.x && uv_offset_.y == other.uv_offset_.y &&
         factors_.x == other.factors_.x && factors_.y == other.factors_.y &&
         factors_.z == other.factors_.z && factors_.w == other.factors_.w &&
         scalar_ == other.scalar_ && feathering_alphas_ == other.feathering_alphas_;
}

}  // namespace tessaly
