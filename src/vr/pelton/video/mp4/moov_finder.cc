#include "vr/pelton/video/mp4/moov_finder.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <vector>

#include "glog/logging.h"
#include "media/formats/mp4/box_reader.h"
#include "media/formats/mp4/fourccs.h"

namespace vr_pelton {
namespace {

constexpr int kHeaderBytes = 32;

// Reads up to 32 bytes at `offset` and parses a top-level header.
bool ReadHeader(std::ifstream* file, uint64_t offset, uint64_t file_size,
                const std::shared_ptr<media::MediaLog>& log, media::mp4::FourCC* type,
                uint64_t* size) {
  if (offset >= file_size) return false;
  uint8_t buf[kHeaderBytes];
  const uint64_t n = std::min<uint64_t>(kHeaderBytes, file_size - offset);
  file->clear();
  file->seekg(static_cast<std::streamoff>(offset));
  file->read(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(n));
  if (file->gcount() != static_cast<std::streamsize>(n)) return false;
  bool err = false;
  return media::mp4::BoxReader::StartTopLevelBox(buf, static_cast<int>(n), log, type, size, &err);
}

}  // namespace

std::unique_ptr<media::mp4::Movie> FindMoovBox(const std::string& path,
                                               const std::shared_ptr<media::MediaLog>& media_log) {
  std::ifstream file(path, std::ios::in | std::ios::binary);
  if (!file.is_open()) {
    LOG(ERROR) << std::strerror(errno);
    return nullptr;
  }
  file.seekg(0, std::ios::end);
  const std::streamoff end = file.tellg();
  const uint64_t file_size = end < 0 ? 0 : static_cast<uint64_t>(end);

  media::mp4::FourCC type;
  uint64_t size = 0;
  if (!ReadHeader(&file, 0, file_size, media_log, &type, &size)) {
    LOG(ERROR) << "ERROR: cannot parse any top-level boxes";
    return nullptr;
  }
  uint64_t p = 0;
  while (true) {
    if (type == media::mp4::FOURCC_MOOV) {
      if (size >= (uint64_t{1} << 31)) {
        LOG(ERROR) << "ERROR: moov box of " << size << " bytes is too large.";
        return nullptr;
      }
      const uint64_t available = file_size - p;
      if (size > available && size - available > kMaxMissingMoovBytes) {
        LOG(ERROR) << "ERROR: moov box of " << size << " bytes runs past the end of the file.";
        return nullptr;
      }
      std::vector<uint8_t> buffer(size, 0);
      file.clear();
      file.seekg(static_cast<std::streamoff>(p));
      file.read(reinterpret_cast<char*>(buffer.data()),
                static_cast<std::streamsize>(std::min(size, available)));
      bool err = false;
      std::unique_ptr<media::mp4::BoxReader> reader(media::mp4::BoxReader::ReadTopLevelBox(
          buffer.data(), static_cast<int>(buffer.size()), media_log, &err));
      if (reader == nullptr || err) {
        LOG(ERROR) << "ERROR: invalid content in moov box found while reading.";
        return nullptr;
      }
      auto movie = std::make_unique<media::mp4::Movie>();
      if (!movie->Parse(reader.get())) {
        LOG(ERROR) << "ERROR: invalid content in moov box found while parsing.";
        return nullptr;
      }
      return movie;
    }
    if (size > std::numeric_limits<uint64_t>::max() - p || p + size >= file_size) {
      LOG(ERROR) << "ERROR: cannot find valid moov box, file ill formatted.";
      return nullptr;
    }
    p += size;
    if (!ReadHeader(&file, p, file_size, media_log, &type, &size)) {
      LOG(ERROR) << "ERROR: cannot find valid moov box, file ill formatted.";
      return nullptr;
    }
  }
}

}  // namespace vr_pelton
