// Mesh-projection payloads come from the "mshp"/"ytmp" boxes of input videos
// and from version-1 XML. Whatever they hold, decoding must end cleanly with
// meshes whose indices name their vertices; those meshes must encode (or be
// refused with INVALID_ARGUMENT) and decode back to the same shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_assert.h"
#include "glog/logging.h"
#include "vr/tessaly/geometry/mesh_util.h"
#include "vr/tessaly/projection_codec/mesh_decoder_sink.h"
#include "vr/tessaly/projection_codec/projection_encoder.h"

namespace {

void CheckReencodes(const tessaly::Mesh& mesh) {
  using tessaly::ProjectionEncoder;
  const auto box = ProjectionEncoder::EncodeSingleMeshProto(mesh, ProjectionEncoder::kRaw);
  if (!box.ok()) {
    FUZZ_ASSERT(util::IsInvalidArgument(box.status()));
    return;
  }
  const std::vector<uint8_t>& bytes = **box;
  std::vector<tessaly::MeshCollection> again;
  tessaly::MeshDecoderSink::DecodeBoxContents(0, 0, bytes.data() + 12, bytes.size() - 12, &again);
  FUZZ_ASSERT(again.size() == 1 && again[0].meshes.size() == 1);
  FUZZ_ASSERT(again[0].meshes[0]->vertices_size() == mesh.vertices_size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FLAGS_minloglevel = 3;  // decoding failures log at ERROR; keep the fuzzer quiet
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 3;
  ++data;
  --size;
  std::vector<tessaly::MeshCollection> collections;
  switch (mode) {
    case 0:  // box contents from the crc on, as the movie-box reader hands them over
      tessaly::MeshDecoderSink::DecodeBoxContents(0, 0, data, size, &collections);
      break;
    case 1:  // a whole box
      tessaly::MeshDecoderSink::Decode(data, size, &collections);
      break;
    case 2: {  // a DEFLATE payload
      tessaly::MeshDecoderSink sink(&collections);
      tessaly::ProjectionDecoder::DecodeMeshesToSink(0, 0, 0, "dfl8", data, size, &sink);
      break;
    }
  }
  int checked = 0;
  for (const tessaly::MeshCollection& collection : collections) {
    for (const auto& mesh : collection.meshes) {
      FUZZ_ASSERT(mesh->IsInitialized());
      FUZZ_ASSERT(tessaly::ValidateMeshIndices(*mesh).ok());
      if (checked++ < 2) CheckReencodes(*mesh);
    }
  }
  return 0;
}
