// Projection meshes made from cameras, for the mesh form of spherical video
// metadata and for the mesh sanitiser: a grid of vertices, each a direction
// on the sphere with the texture coordinate of the frame point that shows it.
//
//   std::unique_ptr<tessaly::Mesh> mesh =
//       vr_pelton::CreateMeshForCroppedEquirect(crop, 40, 40);
//   if (mesh == nullptr) return util::InvalidArgumentError("bad crop");
//
// Mesh frame: a vertex position is the unit direction d of the y-down,
// z-forward camera world written as (dx, -dy, -dz) (y up, looking along -z);
// a texture coordinate (u, v) is the frame point (u·W, (1 - v)·H), v = 0 at
// the bottom. Every mesh made here is one TRIANGLE_STRIP: the grid's samples
// are taken along "outer" lines of "inner" vertices, and strip s joins outer
// lines through inner positions s and s + 1, each strip followed by a
// degenerate pair that leads into the next.
//
// Every function returns null, after an ERROR log, for input that would give
// NaN or infinite vertices (a crop PanoCrop::IsValid rejects, non-finite
// camera parameters or mesh positions) or for fewer than one sample per
// axis (two for CreateMeshForCamera).
#ifndef VR_PELTON_SFM_MESH_GENERATION_H_
#define VR_PELTON_SFM_MESH_GENERATION_H_

#include <memory>

#include "vision/sfm/camera.h"
#include "vr/pelton/sfm/generalized_camera.h"
#include "vr/pelton/stitch/pano_crop.h"
#include "vr/tessaly/proto/mesh.pb.h"

namespace vr_pelton {

// The radius in pixels of the image area a camera's mesh covers: the
// 180-degree circle of a fisheye lens, the farthest image corner of a
// perspective one.
double GetImageCircleRadiusBound(const vision::sfm::Camera& camera);

// A grid of `columns` × `rows` samples over the image circle of a fisheye
// camera (the 180-degree circle) or over the whole image of a perspective
// one, rows from the bottom of the image up. Null also when a grid ray
// points backward ("Failed to ensure positive depth") or the principal point
// lies outside the image.
std::unique_ptr<tessaly::Mesh> CreateMeshForCamera(const vision::sfm::Camera& camera, int columns,
                                                   int rows);

// A grid of `columns` × `rows` samples over the camera's whole image, the
// first and last column and row on the image edges.
std::unique_ptr<tessaly::Mesh> CreateFullImageMeshForGeneralizedCamera(
    const GeneralizedCamera& camera, int columns, int rows);

// The full-image mesh of the crop's cropped-equirectangular camera.
std::unique_ptr<tessaly::Mesh> CreateMeshForCroppedEquirect(const PanoCrop& crop, int columns,
                                                            int rows);

// The same for a window given as yaw and pitch ranges in degrees (two doubles
// each, start < end; pitch grows downward).
std::unique_ptr<tessaly::Mesh> CreateCroppedEquirectMeshFromFOV(const double* yaw_range,
                                                                const double* pitch_range,
                                                                int columns, int rows);

// A copy of `mesh` whose vertices are moved to where `camera` shows them: the
// image plane at z = -1, x and y in [-1, 1] across the image (y up).
// Texture coordinates and indices are copied.
std::unique_ptr<tessaly::Mesh> CreateMeshForReprojection(const GeneralizedCamera& camera,
                                                         const tessaly::Mesh& mesh);

}  // namespace vr_pelton

#endif  // VR_PELTON_SFM_MESH_GENERATION_H_
