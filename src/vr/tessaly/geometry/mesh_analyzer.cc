/*
 * Shrinks each connected texture region of a mesh by a pixel border and remaps its vertices to
 * fit. Triangles are expanded from the index list, grouped by flooding across shared edges, and
 * each group's texture bounds are turned into a pixel rectangle, from which a scale and offset
 * follow. The Simple forms validate the frame and reduce a stereo frame to one eye before handing
 * over to the general routine. The same region record drives the forward mapping, its inverse and
 * the text output.
 */
#include "vr/tessaly/geometry/mesh_analyzer.h"

#include <cmath>
#include <deque>
#include <limits>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "base/stringprintf.h"
#include "glog/logging.h"
#include "vr/tessaly/geometry/index_triangle_util.h"

namespace tessaly {
namespace mesh_analyzer {
namespace {

// The vertices of one group of connected triangles, their texture bounds and
// the triangles' summed texture area.
class VertexSet {
 public:
  // Neighbouring triangles repeat vertices, so the set admits an index once per group. The vector
  // beside it keeps first-seen order, which makes the later walk over the vertices independent of
  // hash order.
  void AddVertex(unsigned index, const Mesh& mesh) {
    if (!seen_.insert(index).second) return;
    order_.push_back(index);
    const Mesh::Vertex::TextureCoordinate& tc = mesh.vertices(index).texture_coordinate();
    umin_ = std::min(umin_, tc.u());
    vmin_ = std::min(vmin_, tc.v());
    umax_ = std::max(umax_, tc.u());
    vmax_ = std::max(vmax_, tc.v());
  }

  void AddArea(float area) { area_ += area; }

  const std::vector<unsigned>& vertices() const { return order_; }
  float umin() const { return umin_; }
  float vmin() const { return vmin_; }
  float umax() const { return umax_; }
  float vmax() const { return vmax_; }
  float area() const { return area_; }

 private:
  absl::flat_hash_set<unsigned> seen_;
  std::vector<unsigned> order_;
  // The bounds start inverted, so the first vertex added sets both the minimum and the maximum.
  float umin_ = std::numeric_limits<float>::max();
  float vmin_ = std::numeric_limits<float>::max();
  float umax_ = std::numeric_limits<float>::lowest();
  float vmax_ = std::numeric_limits<float>::lowest();
  float area_ = 0;
};

// Rounds halves away from zero; values beyond int's range (or NaN, from
// texture coordinates far outside the frame) are clamped rather than cast.
int32_t RoundToInt(float value) {
  const float r = std::round(value);
  // The comparisons are negated so that NaN, which fails every ordering test, lands in this branch
  // and becomes 0. The limits are powers of two because a float cannot hold 2147483647 exactly.
  if (!(r > -2147483648.0f)) return std::isnan(r) ? 0 : std::numeric_limits<int32_t>::min();
  if (!(r < 2147483648.0f)) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(r);
}

// Pixel sums of clamped extremes may leave int32; they wrap instead of
// overflowing.
int32_t Narrow(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

glm::vec2 TexCoordOf(const Mesh& mesh, unsigned index) {
  const Mesh::Vertex::TextureCoordinate& tc = mesh.vertices(index).texture_coordinate();
  return glm::vec2(tc.u(), tc.v());
}

// Floods outward from each unvisited triangle through a map from edge key to the triangles having
// that edge. Triangles that touch only at a vertex share no key and so end up in different groups
// unless other triangles link them.
std::vector<VertexSet> FindConnectedGroups(const Mesh& mesh,
                                           const std::vector<IndexTriangle>& triangles) {
  absl::flat_hash_map<uint64_t, std::vector<size_t>> by_edge;
  by_edge.reserve(triangles.size() * 2);
  for (size_t i = 0; i < triangles.size(); ++i) {
    // Undirected keys join neighbours whatever their winding.
    for (uint64_t key : triangles[i].undirected_edge) by_edge[key].push_back(i);
  }
  std::vector<VertexSet> groups;
  std::vector<bool> visited(triangles.size(), false);
  std::deque<size_t> queue;
  // Seeds are taken in triangle order, so groups come out in a fixed order.
  for (size_t seed = 0; seed < triangles.size(); ++seed) {
    if (visited[seed]) continue;
    VertexSet group;
    queue.push_back(seed);
    while (!queue.empty()) {
      const size_t index = queue.front();
      queue.pop_front();
      // A triangle can be queued by several neighbours before its turn comes; without this second
      // check its area would be added more than once.
      if (visited[index]) continue;
      visited[index] = true;
      const IndexTriangle& t = triangles[index];
      group.AddVertex(t.t0, mesh);
      group.AddVertex(t.t1, mesh);
      group.AddVertex(t.t2, mesh);
      const glm::vec2 a = TexCoordOf(mesh, t.t0), b = TexCoordOf(mesh, t.t1),
                      c = TexCoordOf(mesh, t.t2);
      // Half the cross product of two edge vectors; the absolute value keeps triangles of opposite
      // winding from cancelling out. Corners (0, 0), (1, 0) and (1, 1) give 0.5.
      group.AddArea(std::fabs((c.y - a.y) * (b.x - a.x) - (b.y - a.y) * (c.x - a.x)) / 2);
      for (uint64_t key : t.undirected_edge) {
        for (size_t neighbour : by_edge[key]) {
          if (!visited[neighbour]) queue.push_back(neighbour);
        }
      }
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

}  // namespace

std::vector<InsetRegionInfo> InsetMesh(int width, int height, int inset_pixels, Mesh* mesh) {
  std::vector<IndexTriangle> triangles;
  AppendAllTriangles(*mesh, &triangles);
  const unsigned vertex_count = mesh->vertices_size();
  // Grouping reads vertices by index, so the indices are checked first; a bad one aborts the
  // process.
  for (const IndexTriangle& t : triangles) {
    CHECK(t.t0 < vertex_count && t.t1 < vertex_count && t.t2 < vertex_count)
        << "mesh indices must name its vertices";
  }
  // The bounds of all groups are collected before any texture coordinate is rewritten below.
  const std::vector<VertexSet> groups = FindConnectedGroups(*mesh, triangles);

  const float w = static_cast<float>(width), h = static_cast<float>(height);
  std::vector<InsetRegionInfo> regions;
  regions.reserve(groups.size());
  for (const VertexSet& group : groups) {
    InsetRegionInfo info;
    // The edges are held in 64 bits so that the subtractions and the inset below cannot overflow.
    // With w = 100, bounds 0 to 0.5 become pixels 0 and 50.
    const int64_t x0 = RoundToInt(w * group.umin()), y0 = RoundToInt(h * group.vmin());
    const int64_t x1 = RoundToInt(w * group.umax()), y1 = RoundToInt(h * group.vmax());
    info.orig = {group.umin(), group.vmin(), group.umax(), group.vmax(),
                 group.umax() - group.umin(), group.vmax() - group.vmin(),
                 Narrow(x0), Narrow(y0), Narrow(x1 - x0), Narrow(y1 - y0)};
    const int64_t xi = x0 + inset_pixels, yi = y0 + inset_pixels;
    const int64_t xe = x1 - inset_pixels, ye = y1 - inset_pixels;
    const float fxi = static_cast<float>(xi), fyi = static_cast<float>(yi);
    const float fxe = static_cast<float>(xe), fye = static_cast<float>(ye);
    // The inset bounds come from the rounded pixel edges, so they fall on whole pixels. Pixels 0
    // to 50 with an inset of 2 become 2 to 48, or 0.02 to 0.48, and sx is 0.46 / 0.5 = 0.92.
    info.inset = {fxi / w, fyi / h, fxe / w, fye / h, fxe / w - fxi / w, fye / h - fyi / h,
                  Narrow(xi), Narrow(yi), Narrow(xe - xi), Narrow(ye - yi)};
    info.sx = info.inset.du / info.orig.du;
    info.sy = info.inset.dv / info.orig.dv;
    const float rect_area = info.orig.du * info.orig.dv;
    // Compares the summed triangle area with the rectangle's. The comparison is strict, so a
    // rectangle of zero area does not count as covered.
    info.covers = rect_area * 0.001f > std::fabs(group.area() - rect_area);
    regions.push_back(info);

    for (unsigned index : group.vertices()) {
      Mesh::Vertex::TextureCoordinate* tc =
          mesh->mutable_vertices(index)->mutable_texture_coordinate();
      const glm::vec2 uv = InsetTexCoord(glm::vec2(tc->u(), tc->v()), info);
      tc->set_u(uv.x);
      tc->set_v(uv.y);
    }
  }
  return regions;
}

bool SimpleInsetMesh(int width, int height, StereoMode stereo_mode, int inset_pixels,
                     Mesh* mesh) {
  // The frame checks come before any change to the mesh, which is what leaves it intact on
  // failure.
  if (width <= 0 || height <= 0) {
    LOG(ERROR) << "output dimensions must be positive";
    return false;
  }
  switch (stereo_mode) {
    case MONO:
      break;
    case LEFT_RIGHT:
      if (width % 2 != 0) {
        LOG(ERROR) << "Stereo L/R videos must have even width";
        return false;
      }
      // Texture coordinates span one eye, so pixel sizes must too: a 200-pixel frame is treated as
      // 100 wide.
      width /= 2;
      break;
    case TOP_BOTTOM:
      if (height % 2 != 0) {
        LOG(ERROR) << "Stereo T/B videos must have even height";
        return false;
      }
      height /= 2;
      break;
    default:
      LOG(FATAL) << "Unexpected stereo mode";
  }
  // An empty result means there were no triangles, and then no vertex was touched either.
  return !InsetMesh(width, height, inset_pixels, mesh).empty();
}

std::unique_ptr<Mesh> SimpleInsetMesh(int width, int height, StereoMode stereo_mode,
                                      int inset_pixels, const Mesh& mesh) {
  // Works on a copy, so the caller's mesh stays as it was; on failure the copy is discarded.
  auto copy = std::make_unique<Mesh>(mesh);
  if (!SimpleInsetMesh(width, height, stereo_mode, inset_pixels, copy.get())) return nullptr;
  return copy;
}

glm::vec2 InsetTexCoord(const glm::vec2& uv, const InsetRegionInfo& info) {
  return glm::vec2((uv.x - info.orig.umin) * info.sx + info.inset.umin,
                   (uv.y - info.orig.vmin) * info.sy + info.inset.vmin);
}

glm::vec2 UnInsetTexCoord(const glm::vec2& uv, const InsetRegionInfo& info) {
  // The inverse of InsetTexCoord: undo the scale, not apply it again.
  return glm::vec2((uv.x - info.inset.umin) / info.sx + info.orig.umin,
                   (uv.y - info.inset.vmin) / info.sy + info.orig.vmin);
}

std::string ImageRegionToString(const InsetRegionInfo::ImageRegion& region) {
  return StringPrintf("{x:%d, y:%d, w:%d, h:%d, umin:%f, vmin:%f, umax:%f, vmax:%f}", region.x,
                      region.y, region.w, region.h, region.umin, region.vmin, region.umax,
                      region.vmax);
}

// Each region's text has its own braces, so the regions appear in double braces.
std::string ImageRegionInfoToString(const InsetRegionInfo& info) {
  return StringPrintf("orig:{%s}, inset:{%s}, sx:%f, sy:%f, covers:%s",
                      ImageRegionToString(info.orig).c_str(),
                      ImageRegionToString(info.inset).c_str(), info.sx, info.sy,
                      info.covers ? "true" : "false");
}

}  // namespace mesh_analyzer
}  // namespace tessaly
