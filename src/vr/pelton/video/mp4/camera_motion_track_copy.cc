#include "vr/pelton/video/mp4/camera_motion_track_copy.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "atoms/atom_moov.h"
#include "atoms/atom_reader.h"
#include "atoms/chunk_ranges.h"
#include "atoms/modify_moov.h"
#include "util/files/undoable_write.h"
#include "glog/logging.h"
#include "vr/pelton/proto/pelton_error_space.h"
#include "vr/pelton/video/mp4/box_bytes.h"
#include "util/files/file_io.h"

namespace dioptra {

BytesAtom::BytesAtom(const std::string& type, std::string payload)
    : Atom(0, 0, type), payload_(std::move(payload)) {
  UpdateSize();
}

FormatStatus BytesAtom::WriteDataWithoutChildren(BinaryWriter* writer) const {
  return writer->PutString(payload_);
}

}  // namespace dioptra

namespace vr_pelton {

bool IsDescriptiveMovieBox(const std::string& type) {
  return type == "udta" || type == "meta" || type == "free" || type == "skip";
}

namespace {

// Far beyond any real movie box; a larger one is not loaded.
constexpr uint64_t kMaxMoovBytes = uint64_t{1} << 30;

using box_bytes::Box;
using box_bytes::Children;
using box_bytes::Find;
using box_bytes::Get32;
using box_bytes::Get64;

void Put32(uint32_t v, std::string* out) {
  for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<char>((v >> s) & 0xff));
}
void Put64(uint64_t v, std::string* out) {
  Put32(static_cast<uint32_t>(v >> 32), out);
  Put32(static_cast<uint32_t>(v), out);
}
void Set32(uint32_t v, size_t at, std::string* b) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
}
void Set64(uint64_t v, size_t at, std::string* b) {
  Set32(static_cast<uint32_t>(v >> 32), at, b);
  Set32(static_cast<uint32_t>(v), at + 4, b);
}

std::string Header(const std::string& type, uint64_t payload_size) {
  std::string out;
  if (payload_size + 8 > 0xffffffffu) {
    Put32(1, &out);
    out += type;
    Put64(payload_size + 16, &out);
  } else {
    Put32(static_cast<uint32_t>(payload_size + 8), &out);
    out += type;
  }
  return out;
}

// A top-level box of a file.
struct FileBox {
  std::string type;
  uint64_t offset = 0;
  uint64_t header = 0;
  uint64_t size = 0;
};

class File {
 public:
  File(const std::string& path, const char* mode) : file_(std::fopen(path.c_str(), mode)) {}
  ~File() {
    if (file_ != nullptr) std::fclose(file_);
  }
  bool ok() const { return file_ != nullptr; }
  uint64_t Size() {
    if (fseeko(file_, 0, SEEK_END) != 0) return 0;
    const off_t size = ftello(file_);
    return size < 0 ? 0 : static_cast<uint64_t>(size);
  }
  bool Read(uint64_t offset, uint64_t length, std::string* out) {
    out->resize(length);
    if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
    return length == 0 || std::fread(&(*out)[0], 1, length, file_) == length;
  }

  bool TopLevel(std::vector<FileBox>* out) {
    const uint64_t size = Size();
    uint64_t at = 0;
    std::string h;
    while (at < size) {
      if (size - at < 8 || !Read(at, 8, &h)) return false;
      uint64_t box = Get32(h, 0);
      uint64_t header = 8;
      if (box == 1) {
        std::string big;
        if (size - at < 16 || !Read(at + 8, 8, &big)) return false;
        box = Get64(big, 0);
        header = 16;
      } else if (box == 0) {
        box = size - at;
      }
      if (box < header || box > size - at) return false;
      out->push_back({h.substr(4, 4), at, header, box});
      at += box;
    }
    return true;
  }

 private:
  FILE* file_;
};

// The movie box of a source cut short inside it after its tracks: it is the
// last top-level box (after `whole_top`, the boxes before the cut) and lost
// only tags that ran to its end (user data, metadata, padding). The
// conversion read every track of such a file whole, so they are carried
// over too. Its bytes as far as its last whole child, the size in its
// header saying so; empty for any other file.
std::string MovieBoxCutAfterTracks(File* file, const std::vector<FileBox>& whole_top,
                                   uint64_t file_size, FileBox* box) {
  const uint64_t at = whole_top.empty() ? 0 : whole_top.back().offset + whole_top.back().size;
  std::string b;
  if (file_size < at + 16 || file_size - at > kMaxMoovBytes || !file->Read(at, file_size - at, &b) ||
      b.compare(4, 4, "moov") != 0) {
    return "";
  }
  uint64_t declared = Get32(b, 0);
  const size_t header = declared == 1 ? 16 : 8;
  if (declared == 1) declared = Get64(b, 8);
  if (declared <= b.size() || declared > kMaxMoovBytes) return "";
  std::vector<Box> children;
  // Children that end exactly at the cut leave unknown what followed them.
  if (Children(b, header, b.size(), &children)) return "";
  const size_t cut = children.empty() ? header : children.back().end;
  if (b.size() - cut < 8 || Find(children, "trak") == nullptr) return "";
  const std::string type = b.substr(cut + 4, 4);
  uint64_t size = Get32(b, cut);
  if (size == 1) {
    if (b.size() - cut < 16) return "";
    size = Get64(b, cut + 8);
  }
  if (!IsDescriptiveMovieBox(type) || size != declared - cut) {
    return "";
  }
  b.resize(cut);
  if (header == 8) {
    Set32(static_cast<uint32_t>(cut), 0, &b);
  } else {
    Set64(cut, 8, &b);
  }
  *box = {"moov", at, header, cut};
  return b;
}

int FindTop(const std::vector<FileBox>& boxes, const char* type) {
  for (size_t i = 0; i < boxes.size(); ++i) {
    if (boxes[i].type == type) return static_cast<int>(i);
  }
  return -1;
}

uint64_t Rescale(uint64_t value, uint32_t from, uint32_t to) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(value) * to + from / 2) / from);
}

// The movie header's timescale and where its next-track-ID field lies
// (relative to the payload).
struct MovieHeader {
  uint32_t timescale = 0;
  size_t next_track_id_at = 0;
  uint32_t next_track_id = 0;
};

bool ParseMvhd(const std::string& moov, const Box& mvhd, MovieHeader* out) {
  const size_t n = mvhd.end - mvhd.payload;
  if (n < 4) return false;
  const uint8_t version = static_cast<uint8_t>(moov[mvhd.payload]);
  const size_t timescale_at = version == 1 ? 20 : 12;
  out->next_track_id_at = version == 1 ? 108 : 96;
  if (n < out->next_track_id_at + 4) return false;
  out->timescale = Get32(moov, mvhd.payload + timescale_at);
  out->next_track_id = Get32(moov, mvhd.payload + out->next_track_id_at);
  return out->timescale > 0;
}

// The path of container boxes from a track to its sample table.
bool SampleTable(const std::string& b, const Box& trak, std::vector<Box>* stbl_children,
                 std::string* why) {
  std::vector<Box> level;
  if (!Children(b, trak.payload, trak.end, &level)) return *why = "unreadable track", false;
  const Box* mdia = Find(level, "mdia");
  if (mdia == nullptr) return *why = "no media box", false;
  if (!Children(b, mdia->payload, mdia->end, &level)) return *why = "unreadable media box", false;
  const Box* minf = Find(level, "minf");
  if (minf == nullptr) return *why = "no media information", false;
  if (!Children(b, minf->payload, minf->end, &level)) return *why = "unreadable minf", false;
  const Box* stbl = Find(level, "stbl");
  if (stbl == nullptr) return *why = "no sample table", false;
  const Box* dinf = Find(level, "dinf");
  if (dinf != nullptr) {
    std::vector<Box> dref_level;
    if (!Children(b, dinf->payload, dinf->end, &dref_level)) return *why = "unreadable dinf", false;
    const Box* dref = Find(dref_level, "dref");
    if (dref != nullptr) {
      std::vector<Box> entries;
      if (dref->end - dref->payload < 8 ||
          !Children(b, dref->payload + 8, dref->end, &entries)) {
        return *why = "unreadable data reference", false;
      }
      for (const Box& entry : entries) {
        // Flag 1: the data is in this file.
        if (entry.end - entry.payload < 4 || (Get32(b, entry.payload) & 1) == 0) {
          return *why = "samples kept in another file", false;
        }
      }
    }
  }
  if (!Children(b, stbl->payload, stbl->end, stbl_children)) {
    return *why = "unreadable sample table", false;
  }
  return true;
}

bool IsCameraMotionTrack(const std::string& b, const Box& trak) {
  std::vector<Box> stbl;
  std::string why;
  if (!SampleTable(b, trak, &stbl, &why)) return false;
  const Box* stsd = Find(stbl, "stsd");
  return stsd != nullptr && stsd->end - stsd->payload >= 16 &&
         b.compare(stsd->payload + 12, 4, "camm") == 0;
}

struct Chunk {
  uint64_t source_offset;
  uint64_t length;
};

// The byte ranges of the track's chunks in the source file.
bool Chunks(const std::string& b, const std::vector<Box>& stbl, std::vector<Chunk>* chunks,
            std::string* why) {
  const Box* stsz = Find(stbl, "stsz");
  const Box* stsc = Find(stbl, "stsc");
  const Box* stco = Find(stbl, "stco");
  const Box* co64 = Find(stbl, "co64");
  if (stsz == nullptr || stsc == nullptr || (stco == nullptr) == (co64 == nullptr)) {
    return *why = "sample table without stsz, stsc and one chunk-offset table", false;
  }
  const Box* table = stco != nullptr ? stco : co64;
  const size_t width = stco != nullptr ? 4 : 8;
  if (table->end - table->payload < 8) return *why = "short chunk-offset table", false;
  const uint32_t chunk_count = Get32(b, table->payload + 4);
  if ((table->end - table->payload - 8) / width < chunk_count) {
    return *why = "chunk-offset table shorter than its count", false;
  }
  std::vector<uint64_t> offsets;
  for (uint32_t c = 0; c < chunk_count; ++c) {
    const size_t at = table->payload + 8 + width * c;
    offsets.push_back(width == 4 ? Get32(b, at) : Get64(b, at));
  }
  return dioptra::ForEachChunk(
      b.substr(stsz->payload, stsz->end - stsz->payload),
      b.substr(stsc->payload, stsc->end - stsc->payload), offsets,
      [chunks](uint64_t offset, uint64_t length) { chunks->push_back({offset, length}); }, why);
}

// Rebuilds a box of the copied track: new track ID, durations in the output's
// movie timescale, 64-bit chunk offsets into the appended data.
struct Rewrite {
  uint32_t track_id;
  uint32_t from_timescale;
  uint32_t to_timescale;
  const std::vector<uint64_t>* new_offsets;
};

bool RebuildBox(const std::string& b, const Box& box, const Rewrite& rw, std::string* out,
                std::string* why) {
  static const char* const kContainers[] = {"trak", "mdia", "minf", "stbl", "edts"};
  for (const char* container : kContainers) {
    if (box.type != container) continue;
    std::vector<Box> children;
    if (!Children(b, box.payload, box.end, &children)) return *why = "unreadable " + box.type, false;
    std::string payload;
    for (const Box& child : children) {
      if (!RebuildBox(b, child, rw, &payload, why)) return false;
    }
    *out += Header(box.type, payload.size()) + payload;
    return true;
  }
  std::string payload = b.substr(box.payload, box.end - box.payload);
  if (box.type == "tref") return *why = "it refers to other tracks", false;
  if (box.type == "tkhd") {
    if (payload.size() < 4) return *why = "short tkhd", false;
    const bool v1 = payload[0] == 1;
    const size_t id_at = v1 ? 20 : 12;
    const size_t duration_at = v1 ? 28 : 20;
    if (payload.size() < duration_at + (v1 ? 8 : 4)) return *why = "short tkhd", false;
    Set32(rw.track_id, id_at, &payload);
    if (v1) {
      Set64(Rescale(Get64(payload, duration_at), rw.from_timescale, rw.to_timescale), duration_at,
            &payload);
    } else {
      const uint64_t d = Rescale(Get32(payload, duration_at), rw.from_timescale, rw.to_timescale);
      if (d > 0xffffffffu) return *why = "track duration does not fit the output", false;
      Set32(static_cast<uint32_t>(d), duration_at, &payload);
    }
  } else if (box.type == "elst") {
    if (payload.size() < 8) return *why = "short elst", false;
    const bool v1 = payload[0] == 1;
    const uint32_t count = Get32(payload, 4);
    const size_t entry = v1 ? 20 : 12;
    if ((payload.size() - 8) / entry < count) return *why = "short elst", false;
    for (uint32_t i = 0; i < count; ++i) {
      const size_t at = 8 + entry * i;
      if (v1) {
        Set64(Rescale(Get64(payload, at), rw.from_timescale, rw.to_timescale), at, &payload);
      } else {
        const uint64_t d = Rescale(Get32(payload, at), rw.from_timescale, rw.to_timescale);
        if (d > 0xffffffffu) return *why = "edit duration does not fit the output", false;
        Set32(static_cast<uint32_t>(d), at, &payload);
      }
    }
  } else if (box.type == "stco" || box.type == "co64") {
    std::string table = payload.substr(0, 4);  // version and flags
    table[0] = 0;
    Put32(static_cast<uint32_t>(rw.new_offsets->size()), &table);
    for (uint64_t offset : *rw.new_offsets) Put64(offset, &table);
    *out += Header("co64", table.size()) + table;
    return true;
  }
  *out += Header(box.type, payload.size()) + payload;
  return true;
}

// The movie-box rewrite refuses a tree it cannot read back and then writes
// nothing, so a track the box reader would refuse (boxes nested deeper than
// it reads, say) must be left out before it gets there. Read inside a movie
// box, at the depth it will have.
bool ReadsBackAsTrack(const std::string& trak_box) {
  const std::string moov = Header("moov", trak_box.size()) + trak_box;
  dioptra::MemoryBinaryReader reader(moov);
  return dioptra::ReadAtom(&reader) != nullptr && reader.Tell() == moov.size();
}

// A track's handler type and its one sample entry, in the bytes of a movie
// box; `moov_child` is the track's index among the movie box's children.
struct TrackEntry {
  size_t moov_child = 0;
  std::string handler;
  Box entry;
};

bool OnlySampleEntry(const std::string& b, const Box& trak, std::string* handler, Box* entry) {
  std::vector<Box> in_trak, in_mdia, in_minf, in_stbl, entries;
  if (!Children(b, trak.payload, trak.end, &in_trak)) return false;
  const Box* mdia = Find(in_trak, "mdia");
  if (mdia == nullptr || !Children(b, mdia->payload, mdia->end, &in_mdia)) return false;
  const Box* hdlr = Find(in_mdia, "hdlr");
  const Box* minf = Find(in_mdia, "minf");
  if (hdlr == nullptr || minf == nullptr || hdlr->end - hdlr->payload < 12 ||
      !Children(b, minf->payload, minf->end, &in_minf)) {
    return false;
  }
  const Box* stbl = Find(in_minf, "stbl");
  if (stbl == nullptr || !Children(b, stbl->payload, stbl->end, &in_stbl)) return false;
  const Box* stsd = Find(in_stbl, "stsd");
  if (stsd == nullptr || stsd->end - stsd->payload < 8 || Get32(b, stsd->payload + 4) != 1 ||
      !Children(b, stsd->payload + 8, stsd->end, &entries) || entries.size() != 1) {
    return false;
  }
  *handler = b.substr(hdlr->payload + 8, 4);
  *entry = entries[0];
  return true;
}

// The tracks of a movie box with the given handler and one sample entry, in
// order.
std::vector<TrackEntry> TracksOf(const std::string& moov, const std::vector<Box>& in_moov,
                                 const char* handler) {
  std::vector<TrackEntry> out;
  for (size_t i = 0; i < in_moov.size(); ++i) {
    TrackEntry track;
    if (in_moov[i].type == "trak" &&
        OnlySampleEntry(moov, in_moov[i], &track.handler, &track.entry) &&
        track.handler == handler) {
      track.moov_child = i;
      out.push_back(track);
    }
  }
  return out;
}

// The child boxes of a sound sample entry and where they end. They follow
// the 28 bytes of the ISO layout, or the 44 or 64 of QuickTime's versions 1
// and 2 (the version is the 16-bit field after the data reference index);
// an ISO entry of version 1 keeps the 28. Of the candidates the first whose
// rest reads as boxes, a trailing 32-bit zero allowed.
bool SoundEntryChildren(const std::string& b, const Box& entry, std::vector<Box>* children,
                        size_t* children_end) {
  const size_t n = entry.end - entry.payload;
  if (n < 28) return false;
  const uint32_t version = Get32(b, entry.payload + 8) >> 16;
  std::vector<size_t> starts = {28};
  if (version == 1) starts = {44, 28};
  if (version == 2) starts = {64};
  for (size_t start : starts) {
    if (start > n) continue;
    *children_end = entry.end;
    if (Children(b, entry.payload + start, entry.end, children)) return true;
    if (n - start >= 4 && Get32(b, entry.end - 4) == 0) {
      *children_end = entry.end - 4;
      if (Children(b, entry.payload + start, entry.end - 4, children)) return true;
    }
  }
  return false;
}

// Boxes of a sound sample entry that ffmpeg's muxers write themselves from
// the stream's codec parameters, in the form the output container takes.
bool MuxerWritesIt(const std::string& type) {
  static const char* const kWritten[] = {
      "esds", "wave", "frma", "enda", "chan", "chnl", "btrt", "srat", "pcmC", "dOps", "dfLa",
      "alac", "dac3", "dec3", "dac4", "ddts", "damr", "dmlp", "mhaC", "glbl", "sinf"};
  for (const char* written : kWritten) {
    if (type == written) return true;
  }
  return false;
}

// The new payload of a sample entry of the output.
struct EntryEdit {
  size_t moov_child;
  std::string type;
  std::string payload;
};

// The boxes of each audio track's sample entry that the muxer does not
// write, one after the other; empty when there are none anywhere.
std::vector<std::string> SoundBoxesToCarry(const std::string& src, const std::vector<Box>& in_src) {
  const std::vector<TrackEntry> from = TracksOf(src, in_src, "soun");
  std::vector<std::string> carried(from.size());
  bool any = false;
  for (size_t i = 0; i < from.size(); ++i) {
    std::vector<Box> children;
    size_t end = 0;
    if (!SoundEntryChildren(src, from[i].entry, &children, &end)) continue;
    for (const Box& child : children) {
      if (!MuxerWritesIt(child.type)) carried[i] += src.substr(child.start, child.end - child.start);
    }
    any = any || !carried[i].empty();
  }
  if (!any) carried.clear();
  return carried;
}

// Copied audio tracks pair up in order: the encoder keeps the source's
// streams in their order. Each output entry gets the source entry's boxes
// that the muxer does not write and that it lacks, at the end of its list.
void PlanSoundEntries(const std::string& src, const std::vector<Box>& in_src,
                      const std::vector<std::string>& carried, const std::string& out,
                      const std::vector<Box>& in_out, std::vector<EntryEdit>* edits) {
  if (carried.empty()) return;
  const std::vector<TrackEntry> from = TracksOf(src, in_src, "soun");
  const std::vector<TrackEntry> to = TracksOf(out, in_out, "soun");
  if (from.size() != to.size()) {
    LOG(WARNING) << "Sample-entry boxes of the audio not carried over: the source has "
                 << from.size() << " audio tracks, the output " << to.size();
    return;
  }
  for (size_t i = 0; i < from.size(); ++i) {
    if (carried[i].empty()) continue;
    const Box& entry = to[i].entry;
    std::vector<Box> have, extra;
    size_t end = 0;
    if (entry.type != from[i].entry.type || !SoundEntryChildren(out, entry, &have, &end)) {
      LOG(WARNING) << "Sample-entry boxes of audio track " << i + 1
                   << " not carried over: the output's entry is not the source's";
      continue;
    }
    std::string added;
    Children(carried[i], 0, carried[i].size(), &extra);
    for (const Box& box : extra) {
      if (Find(have, box.type.c_str()) == nullptr) {
        added += carried[i].substr(box.start, box.end - box.start);
      }
    }
    if (added.empty()) continue;
    edits->push_back({to[i].moov_child, entry.type,
                      out.substr(entry.payload, end - entry.payload) + added +
                          out.substr(end, entry.end - end)});
  }
}

// A timecode sample entry: reserved (6), data reference index (2), reserved
// (4), flags (4), timescale (4), frame duration (4), frames per second (1).
constexpr size_t kTimecodeFlagsAt = 12;
constexpr size_t kTimecodeFramesAt = 24;

bool UsableTimecodeEntry(const TrackEntry& t) {
  return t.entry.type == "tmcd" && t.entry.end - t.entry.payload > kTimecodeFramesAt;
}

bool AnyTimecodeFlags(const std::string& src, const std::vector<Box>& in_src) {
  for (const TrackEntry& t : TracksOf(src, in_src, "tmcd")) {
    if (UsableTimecodeEntry(t) && Get32(src, t.entry.payload + kTimecodeFlagsAt) != 0) return true;
  }
  return false;
}

// Copied timecode tracks pair up in order, as audio tracks do.
void PlanTimecodeEntries(const std::string& src, const std::vector<Box>& in_src,
                         const std::string& out, const std::vector<Box>& in_out,
                         std::vector<EntryEdit>* edits) {
  const std::vector<TrackEntry> from = TracksOf(src, in_src, "tmcd");
  const std::vector<TrackEntry> to = TracksOf(out, in_out, "tmcd");
  if (from.size() != to.size()) {
    LOG(WARNING) << "Timecode flags not carried over: the source has " << from.size()
                 << " timecode tracks, the output " << to.size();
    return;
  }
  for (size_t i = 0; i < from.size(); ++i) {
    const Box& a = from[i].entry;
    const Box& b = to[i].entry;
    if (!UsableTimecodeEntry(from[i]) || !UsableTimecodeEntry(to[i])) continue;
    const uint32_t flags = Get32(src, a.payload + kTimecodeFlagsAt);
    if (Get32(out, b.payload + kTimecodeFlagsAt) == flags) continue;
    // The flags count frames at the rate the entry gives: only for the same.
    if (src[a.payload + kTimecodeFramesAt] != out[b.payload + kTimecodeFramesAt]) {
      LOG(WARNING) << "Timecode flags of track " << i + 1
                   << " not carried over: the output counts another number of frames";
      continue;
    }
    std::string payload = out.substr(b.payload, b.end - b.payload);
    Set32(flags, kTimecodeFlagsAt, &payload);
    edits->push_back({to[i].moov_child, "tmcd", std::move(payload)});
  }
}

dioptra::Atom* FirstChild(dioptra::Atom* parent, const char* type) {
  for (int i = 0; i < parent->num_children(); ++i) {
    if (parent->child(i)->atom_type() == type) return parent->child(i);
  }
  return nullptr;
}

// Puts an edit's entry in place of the one the tree read from the same
// bytes; false when the tree does not hold it where the bytes did.
bool ReplaceSampleEntry(dioptra::AtomMOOV* movie, const EntryEdit& edit) {
  if (edit.moov_child >= static_cast<size_t>(movie->num_children())) return false;
  dioptra::Atom* box = movie->child(static_cast<int>(edit.moov_child));
  if (box->atom_type() != "trak") return false;
  for (const char* type : {"mdia", "minf", "stbl", "stsd"}) {
    box = FirstChild(box, type);
    if (box == nullptr) return false;
  }
  if (box->num_children() != 1 || box->child(0)->atom_type() != edit.type) return false;
  box->DeleteChild(0);
  box->AddChildAt(std::make_unique<dioptra::BytesAtom>(edit.type, edit.payload), 0);
  return true;
}

// The source's movie box and what it has to give an output.
struct SourceMovie {
  uint64_t file_size = 0;
  // The movie box's bytes, its header first.
  std::string moov;
  std::vector<Box> children;
  MovieHeader header;
  std::vector<Box> camm_tracks;
  std::vector<std::string> sound_boxes;
  bool timecode_flags = false;

  bool NothingToGive() const {
    return camm_tracks.empty() && sound_boxes.empty() && !timecode_flags;
  }
};

// Reads the source's movie box, or, of a source cut short inside the tags at
// the end of its movie box, the part before the cut, which holds every
// track; and finds in it what an output made from it lacks: its camera-motion
// tracks (only when `camera_motion_tracks` is set), the boxes of its audio
// sample entries that the muxer does not write, and its timecode flags.
// False, with a warning, when the source has no movie box to read.
bool FindSourceMovie(File* source, const std::string& source_path, bool camera_motion_tracks,
                     SourceMovie* out) {
  if (!source->ok()) {
    LOG(WARNING) << "Nothing carried over from " << source_path << ": cannot open it";
    return false;
  }
  out->file_size = source->Size();
  std::vector<FileBox> top;
  const bool top_whole = source->TopLevel(&top);
  const int moov_index = top_whole ? FindTop(top, "moov") : -1;
  FileBox box;
  if (!top_whole) out->moov = MovieBoxCutAfterTracks(source, top, out->file_size, &box);
  if (!out->moov.empty()) {
    LOG(WARNING) << "The movie box of " << source_path
                 << " is cut short after its tracks, which are carried over whole";
  } else if (moov_index < 0 || top[moov_index].size > kMaxMoovBytes) {
    LOG(WARNING) << "Nothing carried over: no readable movie box in " << source_path;
    return false;
  } else {
    box = top[moov_index];
    if (!source->Read(box.offset, box.size, &out->moov)) {
      LOG(WARNING) << "Nothing carried over: cannot read " << source_path;
      return false;
    }
  }
  const std::string& moov = out->moov;
  if (!Children(moov, box.header, moov.size(), &out->children) ||
      Find(out->children, "mvhd") == nullptr ||
      !ParseMvhd(moov, *Find(out->children, "mvhd"), &out->header)) {
    LOG(WARNING) << "Nothing carried over: unreadable movie box in " << source_path;
    return false;
  }
  for (const Box& child : out->children) {
    if (camera_motion_tracks && child.type == "trak" && IsCameraMotionTrack(moov, child)) {
      out->camm_tracks.push_back(child);
    }
  }
  out->sound_boxes = SoundBoxesToCarry(moov, out->children);
  out->timecode_flags = AnyTimecodeFlags(moov, out->children);
  return true;
}

// The rewrite of an output, planned.
struct OutputPlan {
  // The output's movie box as read, where it lies and what it says.
  std::string moov;
  std::vector<Box> children;
  MovieHeader header;
  // Where the output's last box ends.
  uint64_t file_end = 0;
  // Where the camera-motion samples go: the file's end, or, in a compact
  // rewrite of a file whose movie box is its last box, the movie box's place
  // (the movie box follows them).
  uint64_t samples_at = 0;

  // Sample entries given the source's boxes.
  std::vector<EntryEdit> edits;
  // The header of the media-data box appended for the samples, and the
  // samples' chunks in the source, track after track, in the order they
  // follow it. Empty without camera-motion tracks.
  std::string mdat_header;
  std::vector<Chunk> chunks;
  // The payloads of the camera-motion track boxes to add, and the movie
  // header's next track ID after them.
  std::vector<std::string> traks;
  uint32_t next_track_id = 0;

  bool NothingToDo() const { return traks.empty() && edits.empty(); }
};

// Rebuilds the source's camera-motion tracks for the output planned so far:
// new track IDs from the output's next one, durations in the output's movie
// timescale, chunk offsets into one media-data box appended at the planned
// end of the output. A track that cannot be carried over faithfully is left
// out with a warning.
void PlanCameraMotionTracks(const SourceMovie& source, OutputPlan* plan) {
  // The samples of every track, one chunk after the other, in one new
  // media-data box at the end of the file.
  std::vector<std::string> trak_boxes;
  std::vector<std::vector<Chunk>> track_chunks;
  for (const Box& trak : source.camm_tracks) {
    std::vector<Box> stbl;
    std::vector<Chunk> chunks;
    std::string why;
    bool ok = SampleTable(source.moov, trak, &stbl, &why) &&
              Chunks(source.moov, stbl, &chunks, &why);
    for (const Chunk& c : chunks) {
      if (!ok) break;
      if (c.source_offset > source.file_size ||
          c.length > source.file_size - c.source_offset) {
        ok = false;
        why = "its samples lie outside the source file";
      }
    }
    if (!ok) {
      LOG(WARNING) << "Camera-motion track dropped: " << why;
      continue;
    }
    track_chunks.push_back(std::move(chunks));
    trak_boxes.push_back(source.moov.substr(trak.start, trak.end - trak.start));
  }
  uint64_t data_size = 0;
  for (const auto& chunks : track_chunks) {
    for (const Chunk& c : chunks) data_size += c.length;
  }
  plan->mdat_header = Header("mdat", data_size);
  uint64_t next = plan->samples_at + plan->mdat_header.size();
  for (size_t t = 0; t < trak_boxes.size(); ++t) {
    std::vector<uint64_t> offsets;
    for (const Chunk& c : track_chunks[t]) {
      offsets.push_back(next);
      next += c.length;
      plan->chunks.push_back(c);
    }
    const std::string& trak_bytes = trak_boxes[t];
    std::vector<Box> whole;
    Children(trak_bytes, 0, trak_bytes.size(), &whole);
    Rewrite rw{plan->next_track_id, source.header.timescale, plan->header.timescale, &offsets};
    std::string rebuilt, why;
    bool ok = whole.size() == 1 && RebuildBox(trak_bytes, whole[0], rw, &rebuilt, &why);
    if (ok && !ReadsBackAsTrack(rebuilt)) {
      ok = false;
      why = "the box reader cannot read its boxes back";
    }
    if (!ok) {
      // Its bytes are already counted in the media data, where they stay
      // unreferenced; harmless, and the other tracks keep their offsets.
      LOG(WARNING) << "Camera-motion track dropped: " << why;
      continue;
    }
    std::vector<Box> rebuilt_box;
    Children(rebuilt, 0, rebuilt.size(), &rebuilt_box);
    plan->traks.push_back(rebuilt.substr(rebuilt_box[0].payload));
    ++plan->next_track_id;
  }
  if (plan->traks.empty()) {
    plan->mdat_header.clear();
    plan->chunks.clear();
  }
}

// Reads the output's movie box and plans its rewrite: the sample entries
// that get back what the source's held, and the source's camera-motion
// tracks rebuilt for the output (new track IDs, the output's movie timescale,
// chunk offsets into one media-data box appended after the output's last
// box). A track that cannot be carried over faithfully is left out with a
// warning. Errors are failures to read the output.
util::Status PlanOutputEdits(const SourceMovie& source, const std::string& output_path,
                             dioptra::InPlaceRewrite how, OutputPlan* plan) {
  std::vector<FileBox> top;
  {
    File output(output_path, "rb");
    if (!output.ok() || !output.TopLevel(&top)) {
      return PeltonStatus(PeltonError::FILE_READ_ERROR,
                          "Cannot read the encoded video to add what its source carries");
    }
    const int i = FindTop(top, "moov");
    if (i < 0 || top[i].size > kMaxMoovBytes ||
        !output.Read(top[i].offset, top[i].size, &plan->moov) ||
        !Children(plan->moov, top[i].header, plan->moov.size(), &plan->children) ||
        Find(plan->children, "mvhd") == nullptr ||
        !ParseMvhd(plan->moov, *Find(plan->children, "mvhd"), &plan->header)) {
      return PeltonStatus(PeltonError::FILE_FORMAT_ERROR,
                          "The encoded video has no readable movie box");
    }
  }
  PlanSoundEntries(source.moov, source.children, source.sound_boxes, plan->moov, plan->children,
                   &plan->edits);
  if (source.timecode_flags) {
    PlanTimecodeEntries(source.moov, source.children, plan->moov, plan->children, &plan->edits);
  }

  const int mdat_index = FindTop(top, "mdat");
  plan->file_end = top.back().offset + top.back().size;
  plan->samples_at = plan->file_end;
  const int moov_index = FindTop(top, "moov");
  if (how == dioptra::InPlaceRewrite::kCompact && moov_index == static_cast<int>(top.size()) - 1) {
    plan->samples_at = top[moov_index].offset;
  }
  plan->next_track_id = plan->header.next_track_id;
  if (source.camm_tracks.empty()) return util::OkStatus();
  if (mdat_index < 0) {
    LOG(WARNING) << "Camera-motion track dropped: " << dioptra::PathsForUser(output_path)
                 << " has no media data";
    return util::OkStatus();
  }
  PlanCameraMotionTracks(source, plan);
  return util::OkStatus();
}

// The edit of the output's movie box: the planned sample entries, tracks
// and next track ID; counts the entries given back in `*entries_replaced`.
dioptra::MoovModifier EditMovie(const OutputPlan& plan, int* entries_replaced) {
  return [&plan, entries_replaced](dioptra::AtomMOOV* movie) {
    // Entries first: their places count the movie box's children as read.
    for (const EntryEdit& edit : plan.edits) {
      if (ReplaceSampleEntry(movie, edit)) {
        ++*entries_replaced;
      } else {
        LOG(WARNING) << "Sample entry '" << edit.type << "' not carried over: the track "
                     << "is not where its bytes were read";
      }
    }
    for (int i = 0; !plan.traks.empty() && i < movie->num_children(); ++i) {
      if (movie->child(i)->atom_type() != "mvhd") continue;
      const Box* mvhd = Find(plan.children, "mvhd");
      std::string payload = plan.moov.substr(mvhd->payload, mvhd->end - mvhd->payload);
      Set32(plan.next_track_id, plan.header.next_track_id_at, &payload);
      movie->DeleteChild(i);
      movie->AddChildAt(std::make_unique<dioptra::BytesAtom>("mvhd", payload), i);
      break;
    }
    for (const std::string& trak : plan.traks) {
      movie->AddChild(std::make_unique<dioptra::BytesAtom>("trak", trak));
    }
    return dioptra::FormatOk();
  };
}

// Writes the camera-motion samples in a media-data box of their own at the
// planned place, then rewrites the movie box with the planned tracks and
// sample entries. Either all of it is done, or the output is left byte for
// byte as it was, what was written past its end cut off again.
// - A user's file (kCrashSafe): the samples go after the output's last box,
//   forced to the device, so that a full disk shows before a byte of the file
//   is overwritten; the rewrite then puts the new movie box into free space
//   or after them and frees the old one, so the samples stay where they are.
// - The engine's own unfinished output (kCompact): the samples go to the
//   old movie box's place when that is the last box, the box written again
//   after them, unsynced, and the movie box is rewritten where it lies, so
//   that no free space is left.
util::StatusOr<CarriedOver> WriteAndRewrite(File* source, const std::string& source_path,
                                            const std::string& output_path,
                                            const OutputPlan& plan, dioptra::InPlaceRewrite how) {
  const bool compact = how == dioptra::InPlaceRewrite::kCompact;
  std::unique_ptr<dioptra::UndoableWrite> output;
  // Puts the output back after a failure of this rewrite.
  auto undo = [&]() {
    if (output == nullptr) return;
    const std::string failed = output->Restore();
    if (!failed.empty()) {
      LOG(ERROR) << "Cannot put " << dioptra::PathsForUser(output_path)
                 << " back as it was before the rewrite: "
                 << failed;
    }
  };
  if (!plan.traks.empty()) {
    // What the samples overwrite: the old movie box, at most.
    output = std::make_unique<dioptra::UndoableWrite>(
        output_path, dioptra::UndoableWrite::kMaxKeptBytes + plan.moov.size());
    if (!output->ok()) {
      return PeltonStatus(PeltonError::FILE_WRITE_ERROR, "Cannot open " + output_path +
                                                             " to add its camera-motion track: " +
                                                             output->error());
    }
    if (output->original_size() != plan.file_end) {
      return PeltonStatus(PeltonError::FILE_WRITE_ERROR,
                          output_path + " changed while its camera-motion track was added");
    }
    uint64_t at = plan.samples_at;
    bool ok = output->Write(at, plan.mdat_header);
    at += plan.mdat_header.size();
    std::string chunk;
    for (const Chunk& c : plan.chunks) {
      if (!ok) break;
      if (!source->Read(c.source_offset, c.length, &chunk)) {
        undo();
        return PeltonStatus(PeltonError::FILE_READ_ERROR,
                            "Cannot read the camera-motion samples of " + source_path);
      }
      ok = output->Write(at, chunk);
      at += c.length;
    }
    if (plan.samples_at < plan.file_end) ok = ok && output->Write(at, plan.moov);
    if (!compact) ok = ok && output->Sync();
    if (!ok) {
      const std::string cause = output->error();
      undo();
      return PeltonStatus(PeltonError::FILE_WRITE_ERROR,
                          "Failed to write the camera-motion samples into " + output_path + ": " +
                              cause);
    }
  }

  int entries_replaced = 0;
  const dioptra::MoovModifier edit = EditMovie(plan, &entries_replaced);
  const dioptra::FormatStatus status = compact
                                           ? dioptra::ModifyMoovCompactly(edit, output_path)
                                           : dioptra::ModifyMoov(edit, output_path, output_path);
  if (!status.ok()) {
    // The rewrite put back what it wrote; the samples go too.
    undo();
    if (plan.traks.empty()) return PeltonStatusFromFormatStatus(status);
    return PeltonStatusFromFormatStatus(dioptra::FormatStatus(
        status.code(), "Failed to write the camera-motion track into " + output_path + ": " +
                           status.message_text()));
  }
  CarriedOver carried;
  carried.camera_motion_tracks = static_cast<int>(plan.traks.size());
  carried.sample_entries = entries_replaced;
  if (carried.camera_motion_tracks > 0) {
    LOG(INFO) << "Carried " << carried.camera_motion_tracks << " camera-motion track(s) over into "
              << dioptra::PathsForUser(output_path);
  }
  if (entries_replaced > 0) {
    LOG(INFO) << "Carried the source's sample-entry boxes over into " << entries_replaced
              << " sample entr" << (entries_replaced == 1 ? "y" : "ies") << " of "
              << dioptra::PathsForUser(output_path);
  }
  return carried;
}

}  // namespace

util::StatusOr<CarriedOver> CarryOverFromSource(const std::string& source_path,
                                                const std::string& output_path,
                                                bool camera_motion_tracks,
                                                dioptra::InPlaceRewrite how) {
  File source(source_path, "rb");
  SourceMovie movie;
  // Most sources have nothing to give: the output is then not read.
  if (!FindSourceMovie(&source, source_path, camera_motion_tracks, &movie) ||
      movie.NothingToGive()) {
    return CarriedOver();
  }
  OutputPlan plan;
  util::Status planned = PlanOutputEdits(movie, output_path, how, &plan);
  if (!planned.ok()) return planned;
  if (plan.NothingToDo()) return CarriedOver();
  return WriteAndRewrite(&source, source_path, output_path, plan, how);
}

util::StatusOr<int> CopyCameraMotionTracks(const std::string& source_path,
                                           const std::string& output_path) {
  util::StatusOr<CarriedOver> carried = CarryOverFromSource(source_path, output_path, true);
  if (!carried.ok()) return carried.status();
  return carried.value().camera_motion_tracks;
}

}  // namespace vr_pelton
