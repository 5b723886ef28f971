// Carrying a camera-motion track over from a source whose track box comes
// from the fuzzer: the sample-table boxes after a camm sample description,
// and further boxes of the track, inside a fixed movie with some media data.
// The output is a small valid movie made afresh for every input. Any crash,
// hang or sanitizer report is a bug, and so is an output that no longer
// parses as boxes, or a failure: with a sound output, whatever the source's
// track holds must at worst leave the track out.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "atoms/atom_reader.h"
#include "fuzz_assert.h"
#include "glog/logging.h"
#include "media/formats/mp4/movie_test_util.h"
#include "vr/pelton/video/mp4/camera_motion_track_copy.h"

namespace {

using media::mp4::test::Box;
using media::mp4::test::Bytes;
using media::mp4::test::Concat;
using media::mp4::test::FullBox;
using media::mp4::test::Writer;

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Bytes Ftyp() { return Box("ftyp", Writer().Type("isom").U32(0).Type("isom").bytes()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    FLAGS_minloglevel = 3;
    return true;
  }();
  (void)init;
  // Memory-backed when possible: the writes are flushed to disk on every run.
  static const std::string dir = [] {
    char shm[] = "/dev/shm/camm_copy_fuzz_XXXXXX";
    char tmp[] = "/tmp/camm_copy_fuzz_XXXXXX";
    std::string made = mkdtemp(shm) != nullptr ? shm : mkdtemp(tmp);
    static std::string removed = made;
    atexit([] {
      unlink((removed + "/source.mp4").c_str());
      unlink((removed + "/output.mp4").c_str());
      rmdir(removed.c_str());
    });
    return made;
  }();
  FuzzedDataProvider in(data, size);
  const bool moov_last = in.ConsumeBool();
  const Bytes media = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 256));
  const Bytes stbl_rest = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 1024));
  const Bytes extra = in.ConsumeRemainingBytes<uint8_t>();

  Writer entry;
  entry.Append(Bytes(6, 0)).U16(1);
  const Bytes stsd = FullBox("stsd", 0, 0, Concat({Writer().U32(1).bytes(), Box("camm", entry.bytes())}));
  Bytes stbl_payload = stsd;
  stbl_payload.insert(stbl_payload.end(), stbl_rest.begin(), stbl_rest.end());
  const Bytes trak = media::mp4::test::Trak(2, "meta", Box("stbl", stbl_payload), extra);
  const Bytes source_moov = Box("moov", Concat({media::mp4::test::Mvhd(0, 1000, 1000), trak}));
  const std::string source = dir + "/source.mp4";
  WriteFile(source, Concat({Ftyp(), Box("mdat", media), source_moov}));

  const Bytes out_moov = Box("moov", media::mp4::test::Mvhd(1, 600, 600));
  const Bytes out_mdat = Box("mdat", Bytes(32, 7));
  const std::string output = dir + "/output.mp4";
  WriteFile(output, moov_last ? Concat({Ftyp(), out_mdat, out_moov}) : Concat({Ftyp(), out_moov, out_mdat}));

  util::StatusOr<int> copied = vr_pelton::CopyCameraMotionTracks(source, output);
  FUZZ_ASSERT(copied.ok());
  if (copied.value() > 0) {
    dioptra::MemoryBinaryReader reader([&] {
      std::ifstream f(output, std::ios::binary);
      return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }());
    dioptra::TopLevelAtoms top;
    FUZZ_ASSERT(dioptra::ReadTopLevelAtoms(&reader, &top).ok());
  }
  return 0;
}
