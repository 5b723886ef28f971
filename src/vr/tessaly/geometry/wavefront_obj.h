// Projection meshes as Wavefront OBJ text: the subset a textured triangle
// mesh needs ("v", "vt" and triangular "f" statements with p/t indices).
//
//   std::unique_ptr<Mesh> mesh = tessaly::LoadWavefrontObjMesh(text);
//   if (!mesh) ...  // the reason was logged
//   std::string text = tessaly::MeshToObjFormat(*mesh);
#ifndef VR_TESSALY_GEOMETRY_WAVEFRONT_OBJ_H_
#define VR_TESSALY_GEOMETRY_WAVEFRONT_OBJ_H_

#include <memory>
#include <string>

#include "vr/tessaly/proto/mesh.pb.h"

namespace tessaly {

// A TRIANGLES mesh with one vertex per distinct position/texture-coordinate
// pair named by the faces, in order of first use; an empty pointer (and one
// ERROR log line) for any malformed face or out-of-range index.
std::unique_ptr<Mesh> LoadWavefrontObjMesh(const std::string& obj_text);

// The mesh's vertices as "v" and "vt" lines and its triangles as "f" lines;
// fans and unspecified geometry give no faces.
std::string MeshToObjFormat(const Mesh& mesh);

}  // namespace tessaly

#endif  // VR_TESSALY_GEOMETRY_WAVEFRONT_OBJ_H_
