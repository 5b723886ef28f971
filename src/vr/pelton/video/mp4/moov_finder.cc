#include "vr/pelton/video/mp4/moov_finder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <vector>

#include "absl/strings/str_cat.h"
#include "atoms/atom_reader.h"
#include "atoms/byte_stream.h"
#include "glog/logging.h"
#include "media/formats/mp4/box_reader.h"
#include "media/formats/mp4/fourccs.h"
#include "vr/pelton/proto/pelton_error_space.h"
#include "vr/pelton/video/mp4/box_bytes.h"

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

using box_bytes::Box;
using box_bytes::Find;
using box_bytes::Get32;

// The boxes in `box`, as far as they can be read: a damaged tail is what the
// box parsers report, not these checks.
std::vector<Box> Inside(const std::string& bytes, const Box& box, size_t skip = 0) {
  std::vector<Box> out;
  if (box.payload + skip <= box.end) box_bytes::Children(bytes, box.payload + skip, box.end, &out);
  return out;
}

util::Status Fault(const std::string& what, const std::string& path) {
  return PeltonStatus(PeltonError::FILE_FORMAT_ERROR, absl::StrCat(what, " in ", path));
}

// The movie box at `offset` of `path` checked box by box from the file
// before its claimed size is allocated: what the file does not hold (bytes
// a sparse file never had written, which read as zeros) is refused at its
// first header, so memory follows what the file holds.
util::Status CheckMovieBoxStructure(const std::string& path, uint64_t offset,
                                    uint64_t file_size) {
  std::unique_ptr<dioptra::FileByteStream> stream =
      dioptra::FileByteStream::Open(path, dioptra::FileByteStream::kRead);
  const dioptra::FormatStatus checked = dioptra::CheckBoxStructure(stream.get(), offset, file_size);
  if (checked.ok()) return util::OkStatus();
  return Fault(checked.message_text(), path);
}

// What a box is called in messages, before its type in parentheses.
std::string BoxName(const std::string& type) {
  static const std::map<std::string, std::string> kNames = {
      {"moov", "movie box"},        {"mvhd", "movie header"},
      {"trak", "track box"},        {"tkhd", "track header"},
      {"edts", "edit box"},         {"elst", "edit list"},
      {"mdia", "media box"},        {"mdhd", "media header"},
      {"hdlr", "handler box"},      {"minf", "media information box"},
      {"dinf", "data information box"},
      {"stbl", "sample table"},     {"stsd", "sample description box"},
      {"stts", "time-to-sample table"}, {"ctts", "composition offset table"},
      {"stss", "sync sample table"}, {"stsc", "sample-to-chunk table"},
      {"stsz", "sample-size table"}, {"stco", "chunk-offset table"},
      {"co64", "chunk-offset table"}, {"mvex", "movie extends box"},
      {"avcC", "H.264 configuration"},
  };
  const auto it = kNames.find(type);
  return it != kNames.end() ? it->second : "box";
}

// The children the movie's reader takes apart, by parent type: every header
// among them is read, so none may have a size of 0; what lies deeper than
// this is read as a payload (or not at all).
bool ReadAsContainer(const std::string& parent, const std::string& child) {
  static const std::multimap<std::string, std::string> kContainers = {
      {"moov", "trak"}, {"moov", "mvex"}, {"trak", "mdia"}, {"trak", "edts"},
      {"mdia", "minf"}, {"minf", "stbl"}, {"stbl", "stsd"},
  };
  const auto range = kContainers.equal_range(parent);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == child) return true;
  }
  return false;
}

// A size field of 0 means "to the end of the file", which only the last
// top-level box may say. Below the top level the movie's reader refuses it
// and the whole movie with it, while lenient readers (box_bytes among them)
// take it to the end of the parent: the first such box in file order, and
// what to call it.
bool FindSizeZeroBox(const std::string& bytes, const Box& parent, Box* found, std::string* name) {
  // A sample description's entries follow its version, flags and count.
  const size_t skip = parent.type == "stsd" ? 8 : 0;
  for (const Box& child : Inside(bytes, parent, skip)) {
    if (Get32(bytes, child.start) == 0) {
      *found = child;
      *name = parent.type == "stsd" ? "sample entry" : BoxName(child.type);
      return true;
    }
    if (ReadAsContainer(parent.type, child.type) &&
        FindSizeZeroBox(bytes, child, found, name)) {
      return true;
    }
  }
  return false;
}

util::Status SizeZeroFault(const std::string& bytes, const Box& box, const std::string& name,
                           uint64_t moov_offset, const std::string& path) {
  const auto type = static_cast<media::mp4::FourCC>(Get32(bytes, box.start + 4));
  return Fault(absl::StrCat("The ", name, " (", media::mp4::FourCCToString(type),
                            ") at offset ", moov_offset + box.start,
                            " has a size of 0, which only the last box of a file may have"),
               path);
}

// The time scale of a movie or media header (version 0 or 1); -1 when the
// box is too short to hold one.
int64_t TimeScale(const std::string& bytes, const Box& box) {
  if (box.end - box.payload < 4) return -1;
  const size_t at = box.payload + (bytes[box.payload] == 1 ? 20 : 12);
  if (at + 4 > box.end) return -1;
  return Get32(bytes, at);
}

util::Status CheckAvcConfig(const std::string& bytes, const Box& avcc, uint64_t moov_offset,
                            const std::string& path) {
  size_t p = avcc.payload + 5;
  const std::string where =
      absl::StrCat("The H.264 configuration (avcC) at offset ", moov_offset + avcc.start);
  for (int set = 0; set < 2; ++set) {
    if (p + 1 > avcc.end) return Fault(where + " ends before its parameter sets", path);
    uint32_t count = static_cast<uint8_t>(bytes[p]) & (set == 0 ? 0x1f : 0xff);
    ++p;
    for (; count > 0; --count) {
      if (p + 2 > avcc.end) return Fault(where + " ends inside a parameter set's length", path);
      const size_t length = (size_t{static_cast<uint8_t>(bytes[p])} << 8) | static_cast<uint8_t>(bytes[p + 1]);
      p += 2;
      if (length > avcc.end - p) {
        return Fault(absl::StrCat(where, ": a ", set == 0 ? "sequence" : "picture",
                                  " parameter set of ", length, " bytes runs past the box"),
                     path);
      }
      p += length;
    }
  }
  return util::OkStatus();
}

// The sample tables of one video track.
util::Status CheckSampleTables(const std::string& bytes, const Box& stbl, uint64_t moov_offset,
                               uint64_t file_size, const std::string& path) {
  auto at = [moov_offset](const Box& box) { return moov_offset + box.start; };
  if (stbl.end == stbl.payload) {
    return Fault(absl::StrCat("The video track's sample table (stbl) at offset ", at(stbl),
                              " is empty"),
                 path);
  }
  const std::vector<Box> in_stbl = Inside(bytes, stbl);
  const Box* stsz = Find(in_stbl, "stsz");
  if (stsz == nullptr && Find(in_stbl, "stz2") == nullptr) {
    return Fault("The video track has no sample-size table (stsz)", path);
  }
  if (stsz != nullptr) {
    const size_t room = stsz->end - stsz->payload;
    if (room < 12) {
      return Fault(absl::StrCat("The sample-size table (stsz) at offset ", at(*stsz), " is too short"),
                   path);
    }
    const uint64_t sample_size = Get32(bytes, stsz->payload + 4);
    const uint64_t count = Get32(bytes, stsz->payload + 8);
    if (sample_size == 0 && count > (room - 12) / 4) {
      return Fault(absl::StrCat("The sample-size table (stsz) at offset ", at(*stsz), " lists ",
                                count, " samples but has room for ", (room - 12) / 4),
                   path);
    }
    if (sample_size != 0 && count * sample_size > file_size) {
      return Fault(absl::StrCat("The sample-size table (stsz) at offset ", at(*stsz), " claims ",
                                count, " samples of ", sample_size, " bytes, more than the file's ",
                                file_size, " bytes"),
                   path);
    }
  }
  if (const Box* stts = Find(in_stbl, "stts")) {
    const size_t room = stts->end - stts->payload;
    if (room < 8) {
      return Fault(absl::StrCat("The time-to-sample table (stts) at offset ", at(*stts),
                                " is too short"),
                   path);
    }
    const uint64_t entries = Get32(bytes, stts->payload + 4);
    if (entries > (room - 8) / 8) {
      return Fault(absl::StrCat("The time-to-sample table (stts) at offset ", at(*stts), " lists ",
                                entries, " entries but has room for ", (room - 8) / 8),
                   path);
    }
    uint64_t samples = 0;
    for (uint64_t e = 0; e < entries; ++e) samples += Get32(bytes, stts->payload + 8 + e * 8);
    // Every sample takes at least one byte of the file.
    if (samples > file_size) {
      return Fault(absl::StrCat("The time-to-sample table (stts) at offset ", at(*stts),
                                " counts ", samples, " samples, more than the file's ", file_size,
                                " bytes can hold"),
                   path);
    }
  }
  if (const Box* stsd = Find(in_stbl, "stsd")) {
    // Sample entries follow the version, flags and entry count; a visual
    // entry's own fields take 78 bytes before its child boxes.
    for (const Box& entry : Inside(bytes, *stsd, 8)) {
      if (entry.end - entry.payload < 78) continue;
      const std::vector<Box> in_entry = Inside(bytes, entry, 78);
      for (const Box& child : in_entry) {
        if (Get32(bytes, child.start) == 0) {
          return SizeZeroFault(bytes, child, BoxName(child.type), moov_offset, path);
        }
      }
      if (const Box* avcc = Find(in_entry, "avcC")) {
        util::Status status = CheckAvcConfig(bytes, *avcc, moov_offset, path);
        if (!status.ok()) return status;
      }
    }
  }
  return util::OkStatus();
}

}  // namespace

util::Status CheckVideoTrackTables(const std::string& path) {
  std::ifstream file(path, std::ios::in | std::ios::binary);
  // A file that does not open is the caller's finding, with its own words.
  if (!file.is_open()) return util::OkStatus();
  file.seekg(0, std::ios::end);
  const std::streamoff end = file.tellg();
  const uint64_t file_size = end < 0 ? 0 : static_cast<uint64_t>(end);
  auto media_log = std::make_shared<media::MediaLog>();
  media::mp4::FourCC type = media::mp4::FOURCC_NULL;
  uint64_t size = 0;
  uint64_t offset = 0;
  while (ReadHeader(&file, offset, file_size, media_log, &type, &size) &&
         type != media::mp4::FOURCC_MOOV) {
    if (size == 0 || size > file_size - offset) break;
    offset += size;
  }
  if (type != media::mp4::FOURCC_MOOV && file_size - offset >= 8) {
    // The format lets the last box run to the end of the file with a size
    // of 0, but the movie's reader does not take a movie box that way.
    std::string header(8, '\0');
    file.clear();
    file.seekg(static_cast<std::streamoff>(offset));
    file.read(&header[0], 8);
    if (file.gcount() == 8 && Get32(header, 0) == 0 && header.compare(4, 4, "moov") == 0) {
      return Fault(absl::StrCat("The movie box (moov) at offset ", offset,
                                " has a size of 0 (to the end of the file), which is not supported"),
                   path);
    }
  }
  if (type != media::mp4::FOURCC_MOOV || size >= (uint64_t{1} << 31)) return util::OkStatus();
  util::Status structure = CheckMovieBoxStructure(path, offset, file_size);
  if (!structure.ok()) return structure;
  std::string bytes(std::min(size, file_size - offset), '\0');
  file.clear();
  file.seekg(static_cast<std::streamoff>(offset));
  file.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(std::max<std::streamsize>(file.gcount(), 0)));
  std::vector<Box> top;
  box_bytes::Children(bytes, 0, bytes.size(), &top);
  if (top.empty()) return util::OkStatus();
  Box zero;
  std::string zero_name;
  if (FindSizeZeroBox(bytes, top[0], &zero, &zero_name)) {
    return SizeZeroFault(bytes, zero, zero_name, offset, path);
  }
  const std::vector<Box> in_moov = Inside(bytes, top[0]);
  if (const Box* mvhd = Find(in_moov, "mvhd")) {
    if (TimeScale(bytes, *mvhd) == 0) {
      return Fault("The movie header (mvhd) has a time scale of 0", path);
    }
  }
  for (const Box& trak : in_moov) {
    if (trak.type != "trak") continue;
    const std::vector<Box> in_trak = Inside(bytes, trak);
    const Box* mdia = Find(in_trak, "mdia");
    if (mdia == nullptr) continue;
    const std::vector<Box> in_mdia = Inside(bytes, *mdia);
    const Box* hdlr = Find(in_mdia, "hdlr");
    if (hdlr == nullptr || hdlr->end - hdlr->payload < 12 ||
        bytes.compare(hdlr->payload + 8, 4, "vide") != 0) {
      continue;
    }
    if (const Box* mdhd = Find(in_mdia, "mdhd")) {
      if (TimeScale(bytes, *mdhd) == 0) {
        return Fault("The video track's media header (mdhd) has a time scale of 0", path);
      }
    }
    const Box* minf = Find(in_mdia, "minf");
    if (minf == nullptr) return Fault("The video track has no media information box (minf)", path);
    const std::vector<Box> in_minf = Inside(bytes, *minf);
    const Box* stbl = Find(in_minf, "stbl");
    if (stbl == nullptr) return Fault("The video track has no sample table (stbl)", path);
    return CheckSampleTables(bytes, *stbl, offset, file_size, path);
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
      util::Status structure = CheckMovieBoxStructure(path, p, file_size);
      if (!structure.ok()) {
        LOG(ERROR) << "ERROR: " << structure.message();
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
