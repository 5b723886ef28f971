// Byte builders for box-tree tests: small MP4 files assembled in memory.
#ifndef ATOMS_ATOM_TEST_UTIL_H_
#define ATOMS_ATOM_TEST_UTIL_H_

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace dioptra {
namespace testing {

inline std::string U8(uint8_t v) { return std::string(1, static_cast<char>(v)); }
inline std::string U16(uint16_t v) { return U8(v >> 8) + U8(v & 0xff); }
inline std::string U24(uint32_t v) { return U8((v >> 16) & 0xff) + U16(v & 0xffff); }
inline std::string U32(uint32_t v) { return U16(v >> 16) + U16(v & 0xffff); }
inline std::string U64(uint64_t v) { return U32(v >> 32) + U32(v & 0xffffffffu); }

// A box with a 32-bit size.
inline std::string Box(const std::string& type, const std::string& payload) {
  return U32(static_cast<uint32_t>(8 + payload.size())) + type + payload;
}
// A full box: version and flags, then the payload.
inline std::string FullBox(const std::string& type, uint8_t version, uint32_t flags,
                           const std::string& payload) {
  return Box(type, U8(version) + U24(flags) + payload);
}

inline std::string Hdlr(const std::string& subtype) {
  return FullBox("hdlr", 0, 0,
                 std::string(4, '\0') + subtype + std::string(4, '\0') + U32(0) + U32(0) +
                     std::string("VideoHandler") + '\0');
}

// The 78 bytes of a visual sample entry of the given size.
inline std::string VisualEntryFields(uint16_t width, uint16_t height) {
  return std::string(6, '\0') + U16(1) + U16(0) + U16(0) + std::string(4, '\0') + U32(0) +
         U32(0) + U16(width) + U16(height) + U32(72 << 16) + U32(72 << 16) + U32(0) + U16(1) +
         U8(0) + std::string(31, '\0') + U16(24) + U16(0xffff);
}

inline std::string Stco(const std::vector<uint32_t>& offsets) {
  std::string payload = U32(static_cast<uint32_t>(offsets.size()));
  for (uint32_t offset : offsets) payload += U32(offset);
  return FullBox("stco", 0, 0, payload);
}

// A track with the given handler, one sample entry box and a chunk table.
inline std::string Trak(const std::string& handler, const std::string& sample_entry,
                        const std::string& chunk_table) {
  const std::string stsd = FullBox("stsd", 0, 0, U32(1) + sample_entry);
  const std::string stbl = Box("stbl", stsd + chunk_table);
  const std::string minf = Box("minf", stbl);
  const std::string mdia = Box("mdia", Hdlr(handler) + minf);
  return Box("trak", mdia);
}

inline std::string VideoTrak(const std::vector<uint32_t>& offsets) {
  return Trak("vide", Box("avc1", VisualEntryFields(320, 160) + Box("avcC", "config")),
              Stco(offsets));
}

// Whole files, for tests that work on disk.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string Ftyp() { return Box("ftyp", "isom" + U32(512) + "isomavc1"); }

// Lowers the process's file-size limit while it lives, so that writes past
// `bytes` fail as on a full disk (with EFBIG; the signal is ignored
// meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_;
  sighandler_t old_handler_;
};

}  // namespace testing
}  // namespace dioptra

#endif  // ATOMS_ATOM_TEST_UTIL_H_
