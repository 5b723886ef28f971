#include "vr/pelton/video/mp4/moov_finder.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <vector>

#include "absl/strings/str_cat.h"
#include "glog/logging.h"
#include "media/formats/mp4/box_reader.h"
#include "media/formats/mp4/fourccs.h"
#include "vr/pelton/proto/pelton_error_space.h"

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

// One box inside a byte range: its type and where its payload lies.
struct RawBox {
  std::string type;
  uint64_t offset = 0;  // of the header, in the file
  uint64_t payload = 0;  // index of the payload in the buffer
  uint64_t payload_size = 0;
};

uint64_t Be(const std::vector<uint8_t>& b, uint64_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | b[at + i];
  return v;
}

// The boxes directly inside buf[begin, end); stops at the first header that
// does not fit (the damaged tail is someone else's finding).
std::vector<RawBox> Children(const std::vector<uint8_t>& buf, uint64_t begin, uint64_t end,
                             uint64_t file_offset) {
  std::vector<RawBox> boxes;
  uint64_t p = begin;
  while (end >= p + 8) {
    uint64_t size = Be(buf, p, 4);
    uint64_t header = 8;
    if (size == 1) {
      if (end < p + 16) break;
      size = Be(buf, p + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = end - p;
    }
    if (size < header || size > end - p) break;
    RawBox box;
    box.type.assign(reinterpret_cast<const char*>(&buf[p + 4]), 4);
    box.offset = file_offset + p;
    box.payload = p + header;
    box.payload_size = size - header;
    boxes.push_back(box);
    p += size;
  }
  return boxes;
}

const RawBox* Find(const std::vector<RawBox>& boxes, const char* type) {
  for (const RawBox& box : boxes) {
    if (box.type == type) return &box;
  }
  return nullptr;
}

util::Status Fault(const std::string& what, const std::string& path) {
  return PeltonStatus(PeltonError::FILE_FORMAT_ERROR, absl::StrCat(what, " in ", path));
}

// The time scale of a movie or media header (version 0 or 1); -1 when the
// box is too short to hold one.
int64_t TimeScale(const std::vector<uint8_t>& buf, const RawBox& box) {
  if (box.payload_size < 4) return -1;
  const uint64_t at = box.payload + (buf[box.payload] == 1 ? 20 : 12);
  if (at + 4 > box.payload + box.payload_size) return -1;
  return static_cast<int64_t>(Be(buf, at, 4));
}

util::Status CheckAvcConfig(const std::vector<uint8_t>& buf, const RawBox& avcc,
                            const std::string& path) {
  const uint64_t end = avcc.payload + avcc.payload_size;
  uint64_t p = avcc.payload + 5;
  const std::string where = absl::StrCat("H.264 configuration (avcC) at offset ", avcc.offset);
  for (int set = 0; set < 2; ++set) {
    if (p + 1 > end) return Fault(where + " ends before its parameter sets", path);
    uint64_t count = buf[p] & (set == 0 ? 0x1f : 0xff);
    ++p;
    for (; count > 0; --count) {
      if (p + 2 > end) return Fault(where + " ends inside a parameter set's length", path);
      const uint64_t length = Be(buf, p, 2);
      p += 2;
      if (length > end - p) {
        return Fault(absl::StrCat(where, ": a ", set == 0 ? "sequence" : "picture",
                                  " parameter set of ", length, " bytes runs past the box"),
                     path);
      }
      p += length;
    }
  }
  return util::OkStatus();
}

}  // namespace

util::Status CheckVideoTrackTables(const std::string& path) {
  std::ifstream file(path, std::ios::in | std::ios::binary);
  if (!file.is_open()) {
    return PeltonStatus(PeltonError::FILE_READ_ERROR,
                        absl::StrCat("Cannot open ", path, ": ", std::strerror(errno)));
  }
  file.seekg(0, std::ios::end);
  const std::streamoff end = file.tellg();
  const uint64_t file_size = end < 0 ? 0 : static_cast<uint64_t>(end);
  auto media_log = std::make_shared<media::MediaLog>();
  media::mp4::FourCC type;
  uint64_t size = 0;
  uint64_t p = 0;
  while (ReadHeader(&file, p, file_size, media_log, &type, &size) &&
         type != media::mp4::FOURCC_MOOV) {
    if (size == 0 || size > file_size - p) break;
    p += size;
  }
  if (type != media::mp4::FOURCC_MOOV || size >= (uint64_t{1} << 31) || size < 8) {
    return util::OkStatus();
  }
  std::vector<uint8_t> buf(std::min(size, file_size - p));
  file.clear();
  file.seekg(static_cast<std::streamoff>(p));
  file.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
  buf.resize(static_cast<size_t>(std::max<std::streamsize>(file.gcount(), 0)));
  const uint64_t header = buf.size() >= 8 && Be(buf, 0, 4) == 1 ? 16 : 8;
  if (buf.size() < header) return util::OkStatus();
  const std::vector<RawBox> moov = Children(buf, header, buf.size(), p);
  if (const RawBox* mvhd = Find(moov, "mvhd")) {
    if (TimeScale(buf, *mvhd) == 0) return Fault("The movie header (mvhd) has a time scale of 0", path);
  }
  for (const RawBox& trak : moov) {
    if (trak.type != "trak") continue;
    const std::vector<RawBox> in_trak = Children(buf, trak.payload, trak.payload + trak.payload_size, p);
    const RawBox* mdia = Find(in_trak, "mdia");
    if (mdia == nullptr) continue;
    const std::vector<RawBox> in_mdia =
        Children(buf, mdia->payload, mdia->payload + mdia->payload_size, p);
    const RawBox* hdlr = Find(in_mdia, "hdlr");
    if (hdlr == nullptr || hdlr->payload_size < 12 ||
        std::string(reinterpret_cast<const char*>(&buf[hdlr->payload + 8]), 4) != "vide") {
      continue;
    }
    if (const RawBox* mdhd = Find(in_mdia, "mdhd")) {
      if (TimeScale(buf, *mdhd) == 0) {
        return Fault("The video track's media header (mdhd) has a time scale of 0", path);
      }
    }
    const RawBox* minf = Find(in_mdia, "minf");
    if (minf == nullptr) return Fault("The video track has no media information box (minf)", path);
    const std::vector<RawBox> in_minf =
        Children(buf, minf->payload, minf->payload + minf->payload_size, p);
    const RawBox* stbl = Find(in_minf, "stbl");
    if (stbl == nullptr) return Fault("The video track has no sample table (stbl)", path);
    if (stbl->payload_size == 0) {
      return Fault(absl::StrCat("The video track's sample table (stbl) at offset ", stbl->offset,
                                " is empty"),
                   path);
    }
    const std::vector<RawBox> in_stbl =
        Children(buf, stbl->payload, stbl->payload + stbl->payload_size, p);
    const RawBox* stsz = Find(in_stbl, "stsz");
    if (stsz == nullptr && Find(in_stbl, "stz2") == nullptr) {
      return Fault("The video track has no sample-size table (stsz)", path);
    }
    if (stsz != nullptr) {
      if (stsz->payload_size < 12) {
        return Fault(absl::StrCat("The sample-size table (stsz) at offset ", stsz->offset,
                                  " is too short"),
                     path);
      }
      const uint64_t sample_size = Be(buf, stsz->payload + 4, 4);
      const uint64_t count = Be(buf, stsz->payload + 8, 4);
      if (sample_size == 0 && count > (stsz->payload_size - 12) / 4) {
        return Fault(absl::StrCat("The sample-size table (stsz) at offset ", stsz->offset,
                                  " lists ", count, " samples but has room for ",
                                  (stsz->payload_size - 12) / 4),
                     path);
      }
      if (sample_size != 0 && count * sample_size > file_size) {
        return Fault(absl::StrCat("The sample-size table (stsz) at offset ", stsz->offset,
                                  " claims ", count, " samples of ", sample_size,
                                  " bytes, more than the file's ", file_size, " bytes"),
                     path);
      }
    }
    if (const RawBox* stts = Find(in_stbl, "stts")) {
      if (stts->payload_size < 8) {
        return Fault(absl::StrCat("The time-to-sample table (stts) at offset ", stts->offset,
                                  " is too short"),
                     path);
      }
      const uint64_t entries = Be(buf, stts->payload + 4, 4);
      if (entries > (stts->payload_size - 8) / 8) {
        return Fault(absl::StrCat("The time-to-sample table (stts) at offset ", stts->offset,
                                  " lists ", entries, " entries but has room for ",
                                  (stts->payload_size - 8) / 8),
                     path);
      }
      uint64_t samples = 0;
      for (uint64_t e = 0; e < entries; ++e) samples += Be(buf, stts->payload + 8 + e * 8, 4);
      // Every sample takes at least one byte of the file.
      if (samples > file_size) {
        return Fault(absl::StrCat("The time-to-sample table (stts) at offset ", stts->offset,
                                  " counts ", samples, " samples, more than the file's ",
                                  file_size, " bytes can hold"),
                     path);
      }
    }
    if (const RawBox* stsd = Find(in_stbl, "stsd")) {
      // Sample entries follow the version, flags and entry count; a visual
      // entry's own fields take 78 bytes before its child boxes.
      const std::vector<RawBox> entries =
          Children(buf, stsd->payload + 8, stsd->payload + stsd->payload_size, p);
      for (const RawBox& entry : entries) {
        if (entry.payload_size < 78) continue;
        const std::vector<RawBox> in_entry =
            Children(buf, entry.payload + 78, entry.payload + entry.payload_size, p);
        if (const RawBox* avcc = Find(in_entry, "avcC")) {
          util::Status status = CheckAvcConfig(buf, *avcc, path);
          if (!status.ok()) return status;
        }
      }
    }
    return util::OkStatus();
  }
  return util::OkStatus();
}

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
