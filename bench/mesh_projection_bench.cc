// Encode and decode of the mesh-projection payload for grid meshes up to the
// format's 32000-vertex limit (a 200 x 200 grid has 40000 vertices, more than
// the format allows; 200 x 160 is the largest grid 200 wide). Peers in the
// same run: protobuf serialization of the same Mesh (the mesh-file and XML
// form of a mesh) and zlib's best DEFLATE of the same raw payload (against
// Zopfli). The "jittered" meshes hold about 8000 distinct coordinate values,
// the case where a linear coordinate search would be quadratic.
//
// Counters: payload bytes raw ("raw_bytes"), with DEFLATE ("dfl8_bytes"),
// and the protobuf size ("proto_bytes").
#include <cstdint>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "glog/logging.h"
#include "vr/tessaly/geometry/test_meshes.h"
#include "vr/tessaly/projection_codec/mesh_decoder_sink.h"
#include "vr/tessaly/projection_codec/projection_encoder.h"
#include "zlib.h"

namespace {

using tessaly::Mesh;
using tessaly::ProjectionEncoder;

Mesh GridMesh(const benchmark::State& state) {
  Mesh mesh = tessaly::testing::MakeGridMesh(state.range(0), state.range(1));
  if (state.range(2) != 0) {
    for (int i = 0; i < mesh.vertices_size(); ++i) {
      Mesh::Vertex::Position* p = mesh.mutable_vertices(i)->mutable_position();
      p->set_z(p->z() + (i % 8000) * 1e-4f);
    }
  }
  return mesh;
}

std::vector<uint8_t> EncodeOrDie(const Mesh& mesh, ProjectionEncoder::CompressionType type) {
  auto box = ProjectionEncoder::EncodeSingleMeshProto(mesh, type);
  CHECK(box.ok()) << box.status();
  return **box;
}

void GridArgs(benchmark::internal::Benchmark* b) {
  for (int jitter : {0, 1}) {
    b->Args({50, 50, jitter})->Args({100, 100, jitter})->Args({200, 160, jitter});
  }
  b->ArgNames({"cols", "rows", "jittered"})->Unit(benchmark::kMillisecond);
}

void BM_EncodeRaw(benchmark::State& state) {
  const Mesh mesh = GridMesh(state);
  size_t bytes = 0;
  for (auto _ : state) {
    auto box = ProjectionEncoder::EncodeSingleMeshProto(mesh, ProjectionEncoder::kRaw);
    bytes = (*box)->size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["raw_bytes"] = bytes;
}
BENCHMARK(BM_EncodeRaw)->Apply(GridArgs);

void BM_EncodeDeflateZopfli(benchmark::State& state) {
  const Mesh mesh = GridMesh(state);
  size_t bytes = 0;
  for (auto _ : state) {
    auto box = ProjectionEncoder::EncodeSingleMeshProto(mesh, ProjectionEncoder::kDeflate);
    bytes = (*box)->size();
  }
  state.counters["raw_bytes"] = EncodeOrDie(mesh, ProjectionEncoder::kRaw).size();
  state.counters["dfl8_bytes"] = bytes;
}
BENCHMARK(BM_EncodeDeflateZopfli)->Apply(GridArgs)->Iterations(1);

// Peer of the Zopfli step: zlib's level 9 raw DEFLATE of the same payload.
void BM_PeerZlibDeflate9(benchmark::State& state) {
  const std::vector<uint8_t> raw = EncodeOrDie(GridMesh(state), ProjectionEncoder::kRaw);
  std::vector<uint8_t> out(compressBound(raw.size()) + 64);
  size_t bytes = 0;
  for (auto _ : state) {
    z_stream stream = {};
    deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    stream.next_in = const_cast<Bytef*>(raw.data() + 20);
    stream.avail_in = raw.size() - 20;
    stream.next_out = out.data();
    stream.avail_out = out.size();
    deflate(&stream, Z_FINISH);
    bytes = stream.total_out;
    deflateEnd(&stream);
  }
  state.counters["raw_bytes"] = raw.size() - 20;
  state.counters["zlib9_bytes"] = bytes;
}
BENCHMARK(BM_PeerZlibDeflate9)->Apply(GridArgs);

void Decode(benchmark::State& state, ProjectionEncoder::CompressionType type) {
  const std::vector<uint8_t> box = EncodeOrDie(GridMesh(state), type);
  for (auto _ : state) {
    std::vector<tessaly::MeshCollection> out;
    tessaly::MeshDecoderSink::DecodeBoxContents(0, 0, box.data() + 12, box.size() - 12, &out);
    CHECK_EQ(out.size(), 1u);
    benchmark::DoNotOptimize(out);
  }
  state.counters["box_bytes"] = box.size();
}

void BM_DecodeRaw(benchmark::State& state) { Decode(state, ProjectionEncoder::kRaw); }
BENCHMARK(BM_DecodeRaw)->Apply(GridArgs);

void BM_DecodeDeflate(benchmark::State& state) { Decode(state, ProjectionEncoder::kDeflate); }
BENCHMARK(BM_DecodeDeflate)->Apply(GridArgs);

// Peers: the same mesh as protobuf bytes.
void BM_PeerProtobufSerialize(benchmark::State& state) {
  const Mesh mesh = GridMesh(state);
  std::string bytes;
  for (auto _ : state) {
    bytes.clear();
    mesh.SerializeToString(&bytes);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["proto_bytes"] = bytes.size();
}
BENCHMARK(BM_PeerProtobufSerialize)->Apply(GridArgs);

void BM_PeerProtobufParse(benchmark::State& state) {
  const std::string bytes = GridMesh(state).SerializeAsString();
  for (auto _ : state) {
    Mesh mesh;
    CHECK(mesh.ParseFromString(bytes));
    benchmark::DoNotOptimize(mesh);
  }
  state.counters["proto_bytes"] = bytes.size();
}
BENCHMARK(BM_PeerProtobufParse)->Apply(GridArgs);

}  // namespace

BENCHMARK_MAIN();
