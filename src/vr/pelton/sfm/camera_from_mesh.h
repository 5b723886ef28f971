// Cameras explained by projection meshes: a lens camera fitted to a mesh
// whose texture shows a camera image, or an equirectangular crop (possibly
// foveated) read off a mesh that shows a panorama; and the per-vertex error
// with which a camera reproduces a mesh.
//
//   std::unique_ptr<vision::sfm::Camera> lens = CameraFromMeshWithVertexSubsampling(
//       mesh, GetViewMetadataTemplateForCameraFromMesh(1920, 1920), 200);
//   std::unique_ptr<GeneralizedCamera> pano = CroppedEquirectCameraFromMesh(mesh);
//
// A mesh position (x, y, z) is the camera-frame direction (x, -y, -z); a
// texture coordinate (u, v) the pixel (u·width, (1 - v)·height). Vertices
// with a non-finite position or texture coordinate take no part in a fit.
// Every function returns null (after a log line) when the mesh does not
// determine a camera.
#ifndef VR_PELTON_SFM_CAMERA_FROM_MESH_H_
#define VR_PELTON_SFM_CAMERA_FROM_MESH_H_

#include <memory>
#include <vector>

#include "vision/sfm/camera.h"
#include "vision/sfm/view_metadata.h"
#include "vr/pelton/sfm/generalized_camera.h"
#include "vr/tessaly/proto/mesh.pb.h"

namespace vr_pelton {

// A width × height fisheye camera at the origin, skew 0, everything else free.
vision::sfm::ViewMetadata GetViewMetadataTemplateForCameraFromMesh(int width, int height);

std::unique_ptr<vision::sfm::Camera> CameraFromMesh(const tessaly::Mesh& mesh,
                                                    const vision::sfm::ViewMetadata& meta);
// Fits to about `max_vertices` vertices (a fixed pseudo-random subset), all
// of them when max_vertices < 1. Null for an image size below 1 or at most
// six usable vertices.
std::unique_ptr<vision::sfm::Camera> CameraFromMeshWithVertexSubsampling(
    const tessaly::Mesh& mesh, const vision::sfm::ViewMetadata& meta, int max_vertices);
// An equirectangular camera over a crop of 1 × 1 pixels (scale it with
// CreateResizedCamera).
std::unique_ptr<GeneralizedCamera> CroppedEquirectCameraFromMesh(const tessaly::Mesh& mesh);
// Null also when the ratio is 1 or outside [min_ratio, max_ratio].
std::unique_ptr<GeneralizedCamera> FoveatedCameraFromMesh(const tessaly::Mesh& mesh,
                                                          double min_ratio, double max_ratio);
// Pixels between where each vertex lies in the camera's image and where its
// texture coordinate puts it (the short way round a 360-degree camera);
// infinity for a vertex that is not finite or has no finite pixel.
std::vector<double> ComputeReprojectionErrorsForMesh(const GeneralizedCamera& camera,
                                                     const tessaly::Mesh& mesh);

}  // namespace vr_pelton

#endif  // VR_PELTON_SFM_CAMERA_FROM_MESH_H_
