// OBJ text is read from user files. Whatever it holds, reading must fail
// cleanly or give a mesh whose indices name its vertices and which writes
// out as text that reads back to the same shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_assert.h"
#include "glog/logging.h"
#include "vr/tessaly/geometry/mesh_util.h"
#include "vr/tessaly/geometry/wavefront_obj.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FLAGS_minloglevel = 3;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::unique_ptr<tessaly::Mesh> mesh = tessaly::LoadWavefrontObjMesh(text);
  if (!mesh) return 0;
  FUZZ_ASSERT(mesh->IsInitialized());
  FUZZ_ASSERT(tessaly::ValidateMeshIndices(*mesh).ok());
  FUZZ_ASSERT(mesh->indices_size() % 3 == 0);
  const std::unique_ptr<tessaly::Mesh> again =
      tessaly::LoadWavefrontObjMesh(tessaly::MeshToObjFormat(*mesh));
  FUZZ_ASSERT(again != nullptr);
  FUZZ_ASSERT(again->indices_size() == mesh->indices_size());
  FUZZ_ASSERT(again->vertices_size() <= mesh->vertices_size());
  return 0;
}
