// Peak memory of rewriting a large movie box in place (200 MB by default;
// set LATHE_BENCH_MOOV_MB to change it), against the peak of only holding
// the new movie box: a process that reads the file's boxes and serialises
// the movie box into memory, as the rewrite must. Each is measured in a
// process of its own (VmHWM from /proc/self/status). The rewrite appends the
// new box and turns the old one into free space, overwriting nothing but box
// headers, so what it keeps to undo a failure is a few bytes: its peak
// must stay within a few MB of holding the box (exit status 1 when it is
// more than 8 MB above it).
//
// The movie box is one video track whose sample-size table holds most of
// its bytes (4 bytes a sample, as in long recordings), with a chunk-offset
// table of a tenth of that; the file is made under /tmp and removed.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "atoms/atom_moov.h"
#include "atoms/atom_reader.h"
#include "atoms/atom_test_util.h"
#include "atoms/atom_uuid.h"
#include "atoms/binary_stream.h"
#include "atoms/modify_moov.h"
#include "glog/logging.h"

namespace {

std::string U32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  return out;
}
std::string Box(const std::string& type, const std::string& payload) {
  return U32(static_cast<uint32_t>(8 + payload.size())) + type + payload;
}
std::string FullBox(const std::string& type, const std::string& payload) {
  return Box(type, U32(0) + payload);
}

// Writes ftyp, mdat (one chunk of 100 bytes), then a movie box of about
// `moov_bytes`, streaming the big tables. Returns the file's size.
uint64_t MakeFile(const std::string& path, uint64_t moov_bytes) {
  const uint32_t samples = static_cast<uint32_t>(moov_bytes * 10 / 11 / 4);
  const uint32_t chunks = samples / 10;
  const std::string ftyp = Box("ftyp", "isom" + U32(512) + "isomavc1");
  const std::string mdat = Box("mdat", std::string(100, 'd'));
  const uint32_t chunk_at = static_cast<uint32_t>(ftyp.size() + 8);
  const std::string entry = Box("avc1", dioptra::testing::VisualEntryFields(320, 160));
  const std::string stsd = FullBox("stsd", U32(1) + entry);
  const std::string stsc = FullBox("stsc", U32(1) + U32(1) + U32(10) + U32(1));
  const std::string hdlr = FullBox("hdlr", U32(0) + "vide" + std::string(12, '\0') + "V" + '\0');
  const uint64_t stsz_size = 8 + 12 + uint64_t{samples} * 4;
  const uint64_t stco_size = 8 + 8 + uint64_t{chunks} * 4;
  const uint64_t stbl_size = 8 + stsd.size() + stsc.size() + stsz_size + stco_size;
  const uint64_t minf_size = 8 + stbl_size;
  const uint64_t mdia_size = 8 + hdlr.size() + minf_size;
  const uint64_t trak_size = 8 + mdia_size;
  const uint64_t moov_size = 8 + trak_size;

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << ftyp << mdat;
  out << U32(static_cast<uint32_t>(moov_size)) << "moov";
  out << U32(static_cast<uint32_t>(trak_size)) << "trak";
  out << U32(static_cast<uint32_t>(mdia_size)) << "mdia" << hdlr;
  out << U32(static_cast<uint32_t>(minf_size)) << "minf";
  out << U32(static_cast<uint32_t>(stbl_size)) << "stbl" << stsd << stsc;
  out << U32(static_cast<uint32_t>(stsz_size)) << "stsz" << U32(0) << U32(0) << U32(samples);
  const std::string zeros(1 << 20, '\0');
  for (uint64_t left = uint64_t{samples} * 4; left > 0;) {
    const uint64_t n = std::min<uint64_t>(left, zeros.size());
    out.write(zeros.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  out << U32(static_cast<uint32_t>(stco_size)) << "stco" << U32(0) << U32(chunks);
  std::string offsets;
  for (uint32_t c = 0; c < chunks; ++c) {
    offsets += U32(chunk_at);
    if (offsets.size() >= (1 << 20)) {
      out << offsets;
      offsets.clear();
    }
  }
  out << offsets;
  out.close();
  return ftyp.size() + mdat.size() + moov_size;
}

// The process's peak resident memory in kB.
long PeakKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return atol(line.c_str() + 6);
  }
  return -1;
}

// Runs `work` in a child process; its peak in kB, or -1 when it failed.
template <typename Work>
long PeakOf(Work work) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    const long peak = work() ? PeakKb() : -1;
    if (write(pipe_fds[1], &peak, sizeof(peak)) != sizeof(peak)) _exit(2);
    _exit(0);
  }
  close(pipe_fds[1]);
  long peak = -1;
  if (read(pipe_fds[0], &peak, sizeof(peak)) != sizeof(peak)) peak = -1;
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return peak;
}

}  // namespace

int main(int argc, char** argv) {
  FLAGS_minloglevel = 1;
  google::InitGoogleLogging(argv[0]);
  const char* env = getenv("LATHE_BENCH_MOOV_MB");
  const uint64_t megabytes = env != nullptr ? strtoull(env, nullptr, 10) : 200;
  char tmpl[] = "/tmp/inplace_rewrite_memory_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string path = std::string(tmpl) + "/large_moov.mp4";
  const uint64_t size = MakeFile(path, megabytes << 20);

  const long holding = PeakOf([&path]() {
    dioptra::FileBinaryReader reader(path);
    dioptra::TopLevelAtoms top;
    dioptra::ReadTopLevelAtoms(&reader, &top);
    for (const auto& atom : top.atoms) {
      if (atom->atom_type() != "moov") continue;
      dioptra::MemoryBinaryWriter writer(atom->total_size());
      return dioptra::WriteAtom(*atom, &writer).ok() && !writer.TakeContents().empty();
    }
    return false;
  });
  const long rewriting = PeakOf([&path]() {
    const dioptra::FormatStatus status = dioptra::ModifyMoov(
        [](dioptra::AtomMOOV* moov) {
          auto uuid = std::make_unique<dioptra::AtomUUID>();
          uuid->user_type = std::string(16, 'x');
          uuid->payload = "tagged";
          uuid->Update();
          moov->AddChild(std::move(uuid));
          return dioptra::FormatOk();
        },
        path, path);
    if (!status.ok()) fprintf(stderr, "rewrite failed: %s\n", status.message_text().c_str());
    return status.ok();
  });
  std::ifstream grown(path, std::ios::binary | std::ios::ate);
  const long long after = static_cast<long long>(grown.tellg());
  unlink(path.c_str());
  rmdir(tmpl);

  printf("movie box %llu MB, file %llu -> %lld bytes\n", static_cast<unsigned long long>(megabytes),
         static_cast<unsigned long long>(size), after);
  printf("peak holding the new movie box: %ld kB\n", holding);
  printf("peak rewriting it in place:     %ld kB (%+ld kB)\n", rewriting, rewriting - holding);
  if (holding < 0 || rewriting < 0) return 1;
  return rewriting - holding > 8 * 1024 ? 1 : 0;
}
