// Carrying a camera-motion track and sample-entry boxes over from a source
// whose boxes come from the fuzzer: the sample-table boxes after a camm
// sample description, further boxes of that track, and the payloads of an
// audio and a timecode sample entry, inside a fixed movie with some media
// data. The output is a small valid movie made afresh for every input, its
// own audio and timecode entries from the fuzzer too. Any crash, hang or
// sanitizer report is a bug, and so is an output that no longer parses as
// boxes, or a failure: with a sound output, whatever the source holds must
// at worst be left out.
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
  const Bytes extra = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 1024));
  const auto entry_payload = [&](size_t most) {
    return in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, most));
  };
  const Bytes source_sound = entry_payload(256);
  const Bytes source_timecode = entry_payload(64);
  const Bytes output_sound = entry_payload(256);
  const Bytes output_timecode = in.ConsumeRemainingBytes<uint8_t>();
  const auto entry_tracks = [](const Bytes& sound, const Bytes& timecode) {
    return Concat({media::mp4::test::Trak(3, "soun", media::mp4::test::Stbl(Box("mp4a", sound), 1)),
                   media::mp4::test::Trak(4, "tmcd", media::mp4::test::Stbl(Box("tmcd", timecode), 1))});
  };

  Writer entry;
  entry.Append(Bytes(6, 0)).U16(1);
  const Bytes stsd = FullBox("stsd", 0, 0, Concat({Writer().U32(1).bytes(), Box("camm", entry.bytes())}));
  Bytes stbl_payload = stsd;
  stbl_payload.insert(stbl_payload.end(), stbl_rest.begin(), stbl_rest.end());
  const Bytes trak = media::mp4::test::Trak(2, "meta", Box("stbl", stbl_payload), extra);
  const Bytes source_moov = Box("moov", Concat({media::mp4::test::Mvhd(0, 1000, 1000), trak,
                                                entry_tracks(source_sound, source_timecode)}));
  const std::string source = dir + "/source.mp4";
  WriteFile(source, Concat({Ftyp(), Box("mdat", media), source_moov}));

  const Bytes out_moov = Box("moov", Concat({media::mp4::test::Mvhd(1, 600, 600),
                                             entry_tracks(output_sound, output_timecode)}));
  const Bytes out_mdat = Box("mdat", Bytes(32, 7));
  const std::string output = dir + "/output.mp4";
  WriteFile(output, moov_last ? Concat({Ftyp(), out_mdat, out_moov}) : Concat({Ftyp(), out_moov, out_mdat}));

  util::StatusOr<vr_pelton::CarriedOver> carried =
      vr_pelton::CarryOverFromSource(source, output, true);
  FUZZ_ASSERT(carried.ok());
  if (carried.value().camera_motion_tracks > 0 || carried.value().sample_entries > 0) {
    dioptra::MemoryBinaryReader reader([&] {
      std::ifstream f(output, std::ios::binary);
      return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }());
    dioptra::TopLevelAtoms top;
    dioptra::ReadTopLevelAtoms(&reader, &top);
    FUZZ_ASSERT(top.whole());
  }
  return 0;
}
