// OBJ text is read from user files. Whatever it holds, reading must fail
// cleanly or give a mesh whose indices name its vertices and which writes
// out as text that reads back to the same shape.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "glog/logging.h"
#include "vr/tessaly/geometry/mesh_util.h"
#include "vr/tessaly/geometry/wavefront_obj.h"

namespace {

void Require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "wavefront_obj_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FLAGS_minloglevel = 3;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::unique_ptr<tessaly::Mesh> mesh = tessaly::LoadWavefrontObjMesh(text);
  if (!mesh) return 0;
  Require(mesh->IsInitialized(), "mesh misses required fields");
  Require(tessaly::ValidateMeshIndices(*mesh).ok(), "index out of range");
  Require(mesh->indices_size() % 3 == 0, "partial triangle");
  const std::unique_ptr<tessaly::Mesh> again =
      tessaly::LoadWavefrontObjMesh(tessaly::MeshToObjFormat(*mesh));
  Require(again != nullptr, "written text does not read back");
  Require(again->indices_size() == mesh->indices_size(), "triangle count changed");
  Require(again->vertices_size() <= mesh->vertices_size(), "vertex count grew");
  return 0;
}
