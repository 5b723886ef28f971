/*
 * Turns cameras into textured triangle meshes by sampling a grid of pixels, storing their rays as
 * vertices and linking the grid into one strip. CreateMeshForCamera first trims the grid to the
 * lens's usable image circle, whereas the field-of-view and crop builders both end in
 * CreateFullImageMeshForGeneralizedCamera, which covers the whole image. CreateMeshForReprojection
 * works the other way, projecting the vertices of an existing mesh into a camera. Vertices carry
 * no explicit grid position, so the loop order that adds them must match the counts given to
 * SetStripIndices.
 */
#include "vr/pelton/sfm/mesh_generation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "glog/logging.h"

namespace vr_pelton {
namespace {

using vision::sfm::Camera;
using vision::sfm::ProjectionType;

// Negating both y and z is a half turn about the x axis, so handedness is kept;
// CreateMeshForReprojection undoes the same flip. The caller passes v already measured from the
// bottom. A vertex's index is simply its place in the order of calls.
void AddVertex(const double* direction, double u, double v, tessaly::Mesh* mesh) {
  tessaly::Mesh::Vertex* vertex = mesh->add_vertices();
  tessaly::Mesh::Vertex::Position* position = vertex->mutable_position();
  position->set_x(static_cast<float>(direction[0]));
  position->set_y(static_cast<float>(-direction[1]));
  position->set_z(static_cast<float>(-direction[2]));
  tessaly::Mesh::Vertex::TextureCoordinate* texture = vertex->mutable_texture_coordinate();
  texture->set_u(static_cast<float>(u));
  texture->set_v(static_cast<float>(v));
}

// Triangle-strip indices over `outer` lines of `inner` vertices each (vertex
// index = outer · inner_count + inner).
void SetStripIndices(int outer_count, int inner_count, tessaly::Mesh* mesh) {
  // Set before the early return, so a grid with a single inner position still has a type but no
  // indices.
  mesh->set_geometry_type(tessaly::Mesh::TRIANGLE_STRIP);
  if (inner_count < 2) return;
  mesh->mutable_indices()->Reserve((inner_count - 1) * (2 * outer_count + 2));
  // With 2 outer lines of 3 vertices, strip 0 emits 0 1 3 4 and then 4 1, and strip 1 emits 1 2 4
  // 5 and then 5 2. The repeated indices form triangles of zero area, and the even count of 2 *
  // outer_count + 2 keeps the winding equal from strip to strip. The final pair leads nowhere but
  // still names a valid vertex.
  for (int s = 0; s + 1 < inner_count; ++s) {
    for (int o = 0; o < outer_count; ++o) {
      mesh->add_indices(o * inner_count + s);
      mesh->add_indices(o * inner_count + s + 1);
    }
    // The degenerate pair into the next strip.
    mesh->add_indices((outer_count - 1) * inner_count + s + 1);
    mesh->add_indices(s + 1);
  }
}

bool AllFinite(const double* values, int n) {
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}


// Moves `pixel` along (dir_x, dir_y) in steps of 1/4096 of the image until
// its ray has non-negative depth and projects back onto it (distortion
// polynomials fold over beyond their calibrated range). Logs and leaves the
// pixel when no such point lies inside the image.
void SnapToNonNegativeDepth(const Camera& camera, int dir_x, int dir_y, double* pixel) {
  // These checks abort the process, so callers must first validate the camera and clamp the pixel
  // into the image.
  CHECK(camera.ImageSizeX() > 0 && camera.ImageSizeY() > 0);
  CHECK(dir_x != 0 || dir_y != 0);
  CHECK(dir_x == 0 || std::abs(dir_x) == 1.0);
  CHECK(dir_y == 0 || std::abs(dir_y) == 1.0);
  CHECK(pixel[0] >= 0 && pixel[0] <= camera.ImageSizeX());
  CHECK(pixel[1] >= 0 && pixel[1] <= camera.ImageSizeY());
  const double width = camera.ImageSizeX(), height = camera.ImageSizeY();
  // For an image 1920 wide a horizontal step is about 0.47 pixels. The steps are never both zero,
  // so the walk leaves the image after at most about 4096 of them and the loop ends.
  const double step[2] = {width * dir_x / 4096, height * dir_y / 4096};
  const double step2 = step[0] * step[0] + step[1] * step[1];
  double p[2] = {pixel[0], pixel[1]};
  for (;;) {
    double ray[4];
    camera.PixelToRay(p, ray);
    // The fourth component 0 makes the ray a point at infinity, so the camera's position plays no
    // part in projecting it back.
    ray[3] = 0;
    double q[2];
    camera.Project(ray, q);
    const double ex = p[0] - q[0], ey = p[1] - q[1];
    // The round trip counts as good when it lands less than one step away; comparing squares
    // avoids the root.
    if (ray[2] >= 0 && ex * ex + ey * ey < step2) {
      pixel[0] = p[0];
      pixel[1] = p[1];
      return;
    }
    const double next[2] = {p[0] + step[0], p[1] + step[1]};
    if (!(next[0] >= 0 && next[0] <= width && next[1] >= 0 && next[1] <= height)) break;
    p[0] = next[0];
    p[1] = next[1];
  }
  LOG(ERROR) << "Unable to find a point with non-negative depth from (" << pixel[0] << ", "
             << pixel[1] << ") along (" << step[0] << "," << step[1] << ")";
}

}  // namespace

// The radius in pixels of the image area the mesh covers: the 180-degree
// circle of a fisheye lens, the farthest image corner of a perspective one.
double GetImageCircleRadiusBound(const Camera& camera) {
  const double cx = camera.PrincipalPointX();
  const double cy = camera.PrincipalPointY();
  // The fisheye radius is measured by projecting directions 90 degrees off the optical axis.
  // Clearing the rotation on a copy makes the world axes coincide with the lens axes, so (1, 0, 0,
  // 0) is such a direction.
  if (camera.GetProjectionType() == ProjectionType::FISHEYE) {
    Camera unrotated = camera;
    static constexpr double identity_angle_aixs[3] = {0, 0, 0};
    unrotated.SetOrientationFromAngleAxis(identity_angle_aixs);
    double pixel[2];
    if (camera.HasTangentialDistortion()) {
      // Tangential distortion makes the circle uneven: average four sides.
      static constexpr double points[4][4] = {
          {1, 0, 0, 0}, {-1, 0, 0, 0}, {0, 1, 0, 0}, {0, -1, 0, 0}};
      double sum = 0;
      for (const double* point : points) {
        unrotated.Project(point, pixel);
        const double dx = pixel[0] - cx;
        // Dividing by the aspect ratio turns rows into column units, so vertical and horizontal
        // radii can be averaged: at a ratio of 1.01, 101 rows count as 100.
        const double dy = (pixel[1] - cy) / camera.PixelAspectRatio();
        sum += std::sqrt(dx * dx + dy * dy);
      }
      return sum / 4;
    }
    // Without tangential distortion the circle is the same on all sides, so one point along x is
    // enough and its y offset is not needed.
    static constexpr double point[4] = {1, 0, 0, 0};
    unrotated.Project(point, pixel);
    return std::abs(pixel[0] - cx);
  }
  const double w = camera.ImageSizeX(), h = camera.ImageSizeY();
  // The farther side counts on either axis: with a width of 1920 and cx = 955, dx is max(965, 955)
  // = 965.
  const double dx = std::max(w - cx, cx);
  const double dy = std::max(h - cy, cy);
  return std::sqrt(dx * dx + dy * dy);
}

std::unique_ptr<tessaly::Mesh> CreateMeshForCamera(const Camera& camera, int columns, int rows) {
  // Two samples are the minimum because the spacing below divides by columns - 1 and rows - 1.
  if (columns < 2 || rows < 2) {
    LOG(ERROR) << "A camera mesh needs at least 2 x 2 samples, not " << columns << " x " << rows;
    return nullptr;
  }
  const double width = camera.ImageSizeX(), height = camera.ImageSizeY();
  const double cx = camera.PrincipalPointX(), cy = camera.PrincipalPointY();
  const double aspect = camera.PixelAspectRatio();
  // Computed before the camera is validated; the value is only used once the test below has found
  // it finite.
  const double radius = GetImageCircleRadiusBound(camera);
  // Outside calibrations must not reach the snapping's checks, nor fill the
  // mesh with NaN.
  if (!AllFinite(camera.parameters(), Camera::kParameterSize) || width <= 0 || height <= 0 ||
      !(aspect > 0) || !(cx >= 0 && cx <= width && cy >= 0 && cy <= height) ||
      !std::isfinite(radius)) {
    LOG(ERROR) << "Cannot make a mesh for a camera with a principal point outside its image, "
                  "non-finite parameters or a degenerate image circle";
    return nullptr;
  }

  auto mesh = std::make_unique<tessaly::Mesh>();
  mesh->set_geometry_type(tessaly::Mesh::TRIANGLE_STRIP);
  // The circle may reach past the image, so its top and bottom are clipped to the edges. The snaps
  // then move the two points towards each other, the top down and the bottom up.
  double top_pixel[2] = {cx, std::max(0.0, cy - aspect * radius)};
  double bottom_pixel[2] = {cx, std::min(height, cy + aspect * radius)};
  SnapToNonNegativeDepth(camera, 0, 1, top_pixel);
  SnapToNonNegativeDepth(camera, 0, -1, bottom_pixel);
  const double top = top_pixel[1], bottom = bottom_pixel[1];

  mesh->mutable_vertices()->Reserve(columns * rows);
  // y grows downward, so counting k down from rows - 1 starts at the bottom of the image. The rows
  // become the outer lines of the strip.
  for (int k = rows - 1; k >= 0; --k) {
    // The minimum stops rounding from pushing the last row past the bottom, where the range checks
    // of the snap could abort.
    const double y = std::min(k * (bottom - top) / (rows - 1) + top, bottom);
    const double dy = (y - cy) / aspect;
    // Half the chord of the circle at this row: a radius of 100 and dy = 60 give h = 80. Clamping
    // at 0 avoids the root of a negative number when dy reaches or slightly exceeds the radius.
    const double h = std::sqrt(std::max(0.0, radius * radius - dy * dy));
    double left_pixel[2] = {std::max(0.0, cx - h), y};
    double right_pixel[2] = {std::min(width, cx + h), y};
    // The row's ends are snapped inward separately, so rows can differ in length while keeping the
    // same number of samples.
    SnapToNonNegativeDepth(camera, 1, 0, left_pixel);
    SnapToNonNegativeDepth(camera, -1, 0, right_pixel);
    const double left = left_pixel[0], right = right_pixel[0];
    for (int i = 0; i < columns; ++i) {
      const double pixel[2] = {std::min(i * (right - left) / (columns - 1) + left, right), y};
      double direction[3];
      camera.PixelToRay(pixel, direction);
      // A single backward ray discards the whole mesh. This also catches row ends that the snap
      // logged and left in place.
      if (direction[2] < 0) {
        LOG(ERROR) << "Failed to ensure positive depth";
        return nullptr;
      }
      AddVertex(direction, std::clamp(pixel[0] / width, 0.0, 1.0),
                std::clamp(1 - pixel[1] / height, 0.0, 1.0), mesh.get());
    }
  }
  // Rows are the outer lines here because the loop above adds a whole row at a time; the
  // full-image builder has the arguments the other way round.
  SetStripIndices(rows, columns, mesh.get());
  return mesh;
}

std::unique_ptr<tessaly::Mesh> CreateFullImageMeshForGeneralizedCamera(
    const GeneralizedCamera& camera, int columns, int rows) {
  if (columns < 1 || rows < 1) {
    LOG(ERROR) << "A mesh needs at least one sample per axis, not " << columns << " x " << rows;
    return nullptr;
  }
  const double width = camera.ImageSizeX(), height = camera.ImageSizeY();
  auto mesh = std::make_unique<tessaly::Mesh>();
  mesh->mutable_vertices()->Reserve(columns * rows);
  for (int j = 0; j < columns; ++j) {
    // The test for 0 avoids 0 / 0 when there is a single column. With 5 columns u is 0, 0.25, 0.5,
    // 0.75 and 1.
    const double u = j == 0 ? 0.0 : static_cast<double>(j) / (columns - 1);
    for (int i = 0; i < rows; ++i) {
      const double v = i == 0 ? 0.0 : static_cast<double>(i) / (rows - 1);
      const double pixel[2] = {width * u, height * v};
      double origin[3], direction[3];
      // The origin is dropped: a vertex records only a direction, even when the camera's rays
      // start at different points.
      camera.PixelToRay(pixel, origin, direction);
      AddVertex(direction, u, 1 - v, mesh.get());
    }
  }
  // Columns are the outer lines, matching the loops above. With a single row no indices are
  // written.
  SetStripIndices(columns, rows, mesh.get());
  return mesh;
}

std::unique_ptr<tessaly::Mesh> CreateMeshForCroppedEquirect(const PanoCrop& crop, int columns,
                                                            int rows) {
  std::unique_ptr<GeneralizedCamera> camera = GeneralizedCamera::CreateCroppedEquirectCamera(crop);
  if (camera == nullptr) return nullptr;
  return CreateFullImageMeshForGeneralizedCamera(*camera, columns, rows);
}

std::unique_ptr<tessaly::Mesh> CreateCroppedEquirectMeshFromFOV(const double* yaw_range,
                                                                const double* pitch_range,
                                                                int columns, int rows) {
  PanoCrop crop;
  // Treats the window as a 1 x 1 image and scales the full panorama to suit: yaw from -90 to 90
  // gives a full width of 360 / 180 = 2. The unit size is harmless because the mesh builder
  // samples at fractions of the image.
  crop.full_width = 360 / (yaw_range[1] - yaw_range[0]);
  crop.full_height = 180 / (pitch_range[1] - pitch_range[0]);
  crop.crop_width = 1;
  crop.crop_height = 1;
  crop.yaw_start = yaw_range[0];
  crop.pitch_start = pitch_range[0];
  return CreateMeshForCroppedEquirect(crop, columns, rows);
}

std::unique_ptr<tessaly::Mesh> CreateMeshForReprojection(const GeneralizedCamera& camera,
                                                         const tessaly::Mesh& mesh) {
  // Works on a copy, so the input mesh is untouched and everything but the positions carries over.
  auto result = std::make_unique<tessaly::Mesh>(mesh);
  const double width = camera.ImageSizeX(), height = camera.ImageSizeY();
  for (tessaly::Mesh::Vertex& vertex : *result->mutable_vertices()) {
    const tessaly::Mesh::Vertex::Position& position = vertex.position();
    // Flips y and z back from the mesh frame to the camera's y-down, z-forward world. The values
    // are copied here, before the position they come from is overwritten below.
    const double direction[4] = {position.x(), -position.y(), -position.z(), 0};
    double pixel[2] = {0, 0};
    camera.Project(direction, pixel);
    if (!AllFinite(pixel, 2)) {
      // A zero position (an absent one reads as zeros) has no direction.
      LOG(ERROR) << "Cannot reproject mesh vertex (" << position.x() << ", " << position.y()
                 << ", " << position.z() << ")";
      return nullptr;
    }
    tessaly::Mesh::Vertex::Position* moved = vertex.mutable_position();
    // Pixel 0 maps to -1, the middle to 0 and the full width to 1; the factor -2 turns y upward,
    // so row 0 becomes 1. Pixels outside the image give values beyond that range, which are not
    // clamped.
    moved->set_x(static_cast<float>((pixel[0] / width - 0.5) * 2));
    moved->set_y(static_cast<float>((pixel[1] / height - 0.5) * -2));
    moved->set_z(-1);
  }
  return result;
}

}  // namespace vr_pelton
