// Insets the texture regions of a projection mesh: the mesh is split into
// groups of edge-connected triangles, each group's rectangle in the frame is
// shrunk by a border of whole pixels, and its texture coordinates are
// remapped into the shrunken rectangle, so that filtering never samples
// across a region's edge.
//
//   if (!mesh_analyzer::SimpleInsetMesh(width, height, LEFT_RIGHT, 2, &mesh)) ...
#ifndef VR_TESSALY_GEOMETRY_MESH_ANALYZER_H_
#define VR_TESSALY_GEOMETRY_MESH_ANALYZER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "glm/vec2.hpp"
#include "vr/tessaly/proto/mesh.pb.h"
#include "vr/tessaly/proto/projection.pb.h"

namespace tessaly {
namespace mesh_analyzer {

struct InsetRegionInfo {
  struct ImageRegion {
    // Texture-coordinate bounds and extents.
    float umin = 0, vmin = 0, umax = 0, vmax = 0;
    float du = 0, dv = 0;
    // Pixel position and size.
    int32_t x = 0, y = 0, w = 0, h = 0;
  };
  ImageRegion orig;
  ImageRegion inset;
  // inset.du / orig.du and inset.dv / orig.dv.
  float sx = 0, sy = 0;
  // The group's triangles fill their rectangle (within 0.1 percent of area).
  bool covers = false;
};

// Insets `mesh` in place for a `width` x `height` frame holding one eye
// (MONO) or two (LEFT_RIGHT, TOP_BOTTOM; texture coordinates are taken per
// eye). False, with the mesh unchanged, for a non-positive or odd stereo size
// or a mesh without triangles. Other stereo modes are a programming error.
// The mesh's indices must be valid (checked).
bool SimpleInsetMesh(int width, int height, StereoMode stereo_mode, int inset_pixels, Mesh* mesh);
// The same on a copy; an empty pointer where the in-place form returns false.
std::unique_ptr<Mesh> SimpleInsetMesh(int width, int height, StereoMode stereo_mode,
                                      int inset_pixels, const Mesh& mesh);

// Remaps `mesh` in place for a `width` x `height` eye frame and returns one
// entry per group of connected triangles.
std::vector<InsetRegionInfo> InsetMesh(int width, int height, int inset_pixels, Mesh* mesh);

glm::vec2 InsetTexCoord(const glm::vec2& uv, const InsetRegionInfo& info);
glm::vec2 UnInsetTexCoord(const glm::vec2& uv, const InsetRegionInfo& info);

std::string ImageRegionToString(const InsetRegionInfo::ImageRegion& region);
std::string ImageRegionInfoToString(const InsetRegionInfo& info);

}  // namespace mesh_analyzer
}  // namespace tessaly

#endif  // VR_TESSALY_GEOMETRY_MESH_ANALYZER_H_
