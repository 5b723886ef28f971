#include "atoms/modify_moov.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <typeinfo>
#include <utility>
#include <vector>

#include "absl/types/optional.h"
#include "atoms/atom_reader.h"
#include "atoms/atom_stbl.h"
#include "atoms/atom_stco.h"
#include "atoms/atom_trak.h"
#include "atoms/chunk_ranges.h"
#include "atoms/fragment_offsets.h"
#include "util/files/output_files.h"
#include "util/files/same_file.h"
#include "util/files/undoable_write.h"
#include "atoms/visual_sample_entry.h"
#include "atoms/binary_stream.h"
#include "atoms/byte_stream.h"
#include "base/stringprintf.h"
#include "glog/logging.h"
#include "util/files/file_io.h"
#include "util/files/file_records.h"
#include "util/files/writer_wait.h"

namespace dioptra {
namespace {

constexpr char kMoovType[] = "moov";
constexpr char kMdatType[] = "mdat";
constexpr char kFreeType[] = "free";
constexpr char kMoofType[] = "moof";
constexpr char kMfraType[] = "mfra";
// Fragment boxes are a few kilobytes; one this large is not a real fragment.
constexpr uint64_t kMaxFragmentBoxBytes = uint64_t{64} << 20;

constexpr uint64_t kFourGiB = uint64_t{1} << 32;
// Growth of the movie box only changes the layout a few times (each chunk
// table switches to 64-bit offsets at most once).
constexpr int kMaxLayoutPasses = 8;

using ull = unsigned long long;

int GetAtomIndex(const std::vector<std::unique_ptr<Atom>>& atoms, const char* type) {
  for (size_t i = 0; i < atoms.size(); ++i) {
    if (atoms[i]->atom_type() == type) return static_cast<int>(i);
  }
  return -1;
}

std::string U32Bytes(uint32_t value) {
  MemoryBinaryWriter writer;
  writer.PutUInt32(value);
  return writer.TakeContents();
}

std::string FreeSpaceHeader(uint64_t size) {
  MemoryBinaryWriter writer;
  WriteFreeSpace(size, &writer);
  return writer.GetContents();
}

// The payload of a box (from a full box's version and flags on), however
// the box is held.
std::string PayloadOf(const Atom& atom) {
  MemoryBinaryWriter writer(atom.total_size());
  if (!WriteAtom(atom, &writer).ok()) return std::string();
  std::string bytes = writer.TakeContents();
  bytes.erase(0, atom.header_size());
  return bytes;
}

const Atom* ChildOfType(const Atom& parent, const char* type) {
  for (const auto& child : parent.children()) {
    if (child->atom_type() == type) return child.get();
  }
  return nullptr;
}

// Calls `range` with the place of every chunk of samples of every track;
// false, with the reason in `why`, when a track's sample tables cannot be
// read (the chunks before the fault have then been visited).
bool ForEachSampleRange(AtomMOOV& moov,
                        const std::function<void(uint64_t offset, uint64_t length)>& range,
                        std::string* why) {
  int number = 0;
  for (AtomTRAK* track : moov.tracks()) {
    ++number;
    const std::string name = "track " + std::to_string(number);
    AtomSTBL* stbl = track->atom_stbl();
    const AtomSTCO* stco = stbl == nullptr ? nullptr : FindChild<AtomSTCO>(*stbl);
    const Atom* stsz = stbl == nullptr ? nullptr : ChildOfType(*stbl, "stsz");
    const Atom* stsc = stbl == nullptr ? nullptr : ChildOfType(*stbl, "stsc");
    if (stco == nullptr || stsz == nullptr || stsc == nullptr) {
      *why = name + " has no readable sample table (stco or co64, stsz, stsc)";
      return false;
    }
    std::string fault;
    if (!ForEachChunk(PayloadOf(*stsz), PayloadOf(*stsc), stco->chunk_offsets(), range, &fault)) {
      *why = name + "'s sample table cannot be read: " + fault;
      return false;
    }
  }
  return true;
}

// Empty `why` when every sample of every track ends at or before `end`;
// otherwise what is beyond it, or why that cannot be told.
void SamplesEndBefore(AtomMOOV& moov, uint64_t end, std::string* why) {
  uint64_t beyond = 0;
  uint64_t first_beyond = 0;
  if (!ForEachSampleRange(moov,
                          [&](uint64_t offset, uint64_t length) {
                            if (offset > end || length > end - offset) {
                              if (beyond++ == 0) first_beyond = offset;
                            }
                          },
                          why)) {
    return;
  }
  if (beyond > 0) {
    *why = StringPrintf("%llu chunks of samples lie beyond them (the first at offset %llu)",
                        static_cast<ull>(beyond), static_cast<ull>(first_beyond));
  }
}

// A parsed input file: its stream and top-level boxes.
struct MovieFile {
  std::string path;
  std::shared_ptr<FileByteStream> stream;
  std::unique_ptr<BinaryReaderImpl> reader;
  TopLevelAtoms top;
  int moov_index = -1;
  int mdat_index = -1;
  // Holds movie fragments or their index.
  bool fragmented = false;
};

// A file that cannot be opened or read is a read error naming the file and
// the cause; one that is read but holds no movie is a format error.
FormatStatus CannotRead(const std::string& path, const std::string& cause) {
  return FormatStatus(FORMAT_FILE_READ_ERROR,
                      StringPrintf("Cannot read video file: %s: %s", path.c_str(), cause.c_str()));
}

// A file that cannot be written (made, rewritten, or written whole): a
// write error naming the file as the user gave it and the cause.
FormatStatus CannotWrite(const std::string& path, const std::string& cause) {
  return FormatStatus(FORMAT_FILE_WRITE_ERROR,
                      StringPrintf("Cannot write video file: %s: %s", path.c_str(), cause.c_str()));
}

FormatStatus OpenMovieFile(const std::string& path, FileByteStream::Mode mode, MovieFile* in) {
  in->path = path;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return CannotRead(path, std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return CannotRead(path, std::strerror(EISDIR));
  in->stream = FileByteStream::Open(path, mode);
  if (!in->stream->is_open()) {
    LOG(ERROR) << "Cannot open " << PathsForUser(path) << ": " << in->stream->error();
    // A file opened to be rewritten that can be read: what is refused is
    // the write.
    if (mode != FileByteStream::kRead && faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0) {
      return CannotWrite(path, in->stream->error());
    }
    return CannotRead(path, in->stream->error());
  }
  in->reader = std::make_unique<BinaryReaderImpl>(in->stream);
  ReadTopLevelAtoms(in->reader.get(), &in->top);
  const TopLevelAtoms& top = in->top;
  const std::vector<std::unique_ptr<Atom>>& atoms = top.atoms;
  in->moov_index = GetAtomIndex(atoms, kMoovType);
  in->mdat_index = GetAtomIndex(atoms, kMdatType);
  in->fragmented = GetAtomIndex(atoms, kMoofType) >= 0 || GetAtomIndex(atoms, kMfraType) >= 0;
  if (!top.whole()) {
    // Bytes after the last whole box are what a power cut leaves of an
    // append, or what is left of a box cut short. Only the first may be
    // passed over: every sample must lie before them.
    auto unreadable = [&]() {
      return FormatStatus(
          FORMAT_FILE_FORMAT_ERROR,
          StringPrintf("Unreadable box at offset %llu of %llu bytes in %s",
                       static_cast<ull>(top.end), static_cast<ull>(top.stream_size), path.c_str()));
    };
    if (in->moov_index < 0 || in->mdat_index < 0) return unreadable();
    std::string why;
    if (in->fragmented) {
      why = "the samples of movie fragments are not checked";
    } else {
      SamplesEndBefore(*static_cast<AtomMOOV*>(atoms[in->moov_index].get()), top.end, &why);
    }
    if (!why.empty()) {
      LOG(ERROR) << PathsForUser(path) << " ends in " << (top.stream_size - top.end)
                 << " bytes that form no box, and " << why;
      return unreadable();
    }
    LOG(WARNING) << "Passing over the last " << (top.stream_size - top.end) << " bytes of "
                 << PathsForUser(path)
                 << " (from offset " << top.end
                 << "): they form no box and hold none of the movie's samples";
  }
  if (in->moov_index < 0) {
    return FormatStatus(FORMAT_FILE_FORMAT_ERROR,
                        "Invalid video file: no movie box (moov) in " + path);
  }
  if (in->mdat_index < 0) {
    return FormatStatus(FORMAT_FILE_FORMAT_ERROR,
                        "Invalid video file: no media data box (mdat) in " + path);
  }
  return FormatOk();
}

AtomMOOV* MovieBox(const MovieFile& in) {
  return static_cast<AtomMOOV*>(in.top.atoms[in.moov_index].get());
}

// Serialises boxes [first, end) into memory, held once, at their size.
FormatStatus SerializeAtoms(const std::vector<std::unique_ptr<Atom>>& atoms, int first, int end,
                            std::shared_ptr<StringByteStream>* bytes) {
  uint64_t total = 0;
  for (int i = first; i < end; ++i) {
    if (atoms[i]->atom_type() == kMdatType) {
      return FormatStatus(FORMAT_FILE_FORMAT_ERROR, "Should not copy mdat");
    }
    total += atoms[i]->total_size();
  }
  *bytes = std::make_shared<StringByteStream>();
  (*bytes)->Reserve(total);
  BinaryWriterImpl writer(*bytes);
  for (int i = first; i < end; ++i) DIOPTRA_RETURN_IF_ERROR(WriteAtom(*atoms[i], &writer));
  return FormatOk();
}

// Hands over serialised boxes once they parse back into `count` boxes, so
// that a rewrite never writes a tree it could not read again. The tree they
// were written from may be gone meanwhile, so that only one is held at a
// time.
FormatStatus TakeIfReadsBack(const std::shared_ptr<StringByteStream>& bytes, int count,
                             std::string* out) {
  {
    BinaryReaderImpl reader(bytes);
    TopLevelAtoms parsed;
    ReadTopLevelAtoms(&reader, &parsed);
    if (!parsed.whole() || static_cast<int>(parsed.atoms.size()) != count) {
      return FormatStatus(FORMAT_UNEXPECTED_ERROR, "Invalid number of atoms to write");
    }
  }
  *out = bytes->TakeContents();
  return FormatOk();
}

// A rewrite in place in steps, each forced to the device before the next,
// so that a crash at any moment leaves a file whose first movie box is whole
// (the old one until the new one is on the device, the new one after) and
// whose boxes follow each other by their sizes:
// 1. bytes after the last whole box (what a power cut left of an earlier
//    append) become a free box, and a last box that runs to the end of the
//    file gets its size written out, so that neither reaches into what is
//    appended;
// 2. the new movie box goes into free space the file already holds (a slot,
//    see below) or is appended;
// 3. every old movie box becomes free space, the first one last;
// 4. free space after the last box in use is cut off (where the file system
//    refuses that, it stays: the file plays either way).
// The new box is never written over a box in use, and the old bytes it
// overwrites are free space, so the file grows by at most two movie boxes
// however often it is rewritten: the boxes freed by one rewrite take the
// next one's box.
//
// A slot is a run of free boxes followed by a box in use, with no sample in
// it, that the new box fills exactly or with room for a free box after it.
// A user's movie box carries padding of its own, a free box as its last
// child (free space may stand in any box): its size makes the box fill a
// slot a few bytes larger or smaller than the rest of it, where no free box
// could cover the difference, and the reserve it keeps lets the next
// rewrite's box, a few bytes larger, fit the slot this one leaves.
// It is taken in three synced steps, so that every state between them reads
// as whole boxes: the first free box's size grows over the whole run; the
// new box's body and the free box after it are written inside that free
// box; its 8-byte header then turns the free box into the movie box (a
// header torn in two reads as a free box of the new size, or as a movie box
// that ends in the free one).
struct Slot {
  uint64_t at = 0;
  uint64_t size = 0;     // bytes of free space it spans
  bool merge = false;    // more than one free box: the first must cover them all
  uint64_t padding = 0;  // bytes of the free box the movie box ends with
};

struct InPlacePlan {
  std::vector<std::pair<uint64_t, std::string>> headers;  // step 1
  std::string moov;                 // the new movie box
  uint64_t moov_at = 0;             // where it goes
  absl::optional<Slot> slot;        // none: appended at moov_at
  std::vector<uint64_t> old_moovs;  // positions, the first movie box first
  uint64_t old_moov_size = 0;       // bytes of the first one, which readers use
  uint64_t end = 0;                 // where the file ends after step 4
};

// Why `file`, read at `file_size` bytes, cannot take its rewrite; OK when
// it can.
FormatStatus CheckOpened(const UndoableWrite& file, const std::string& path, uint64_t file_size) {
  if (!file.ok()) return CannotWrite(path, file.error());
  if (file.original_size() != file_size) {
    return FormatStatus(FORMAT_FILE_WRITE_ERROR,
                        "The file changed while its movie box was rewritten: " + path);
  }
  return FormatOk();
}

// Puts a file back as it was after a failed rewrite; the failure's status.
// `*record` (the rewrite's, see RecordRewrite) is kept where the file cannot
// be put back, for a sweep to settle once this process has ended.
FormatStatus PutBack(UndoableWrite* file, const std::string& path, std::string* record = nullptr) {
  const std::string cause = file->error();
  const std::string failed = file->Restore();
  if (!failed.empty() && record != nullptr) record->clear();
  if (!failed.empty()) {
    LOG(ERROR) << "Cannot put " << PathsForUser(path)
               << " back as it was before the failed rewrite: "
               << failed;
  }
  return CannotWrite(path, cause);
}

// A user's file rewritten in place is recorded before its first change,
// so that a sweep settles a rewrite its process did not live to finish to
// one movie box (file_records.h). The record says what the file holds in
// each state the rewrite passes through, so that the sweep acts on this
// file in one of them only: the movie box readers use now, the new one,
// and the sizes. It replaces `*held` (an earlier rewrite's of the same
// file, whose state this one starts from), so that the file is recorded
// throughout; the caller drops the last once the file is settled. False,
// with `*held` kept and the cause in `*why`, where it cannot be written: a
// rewrite no sweep could settle does not begin.
bool RecordRewrite(const std::string& path, uint64_t file_size, const InPlacePlan& plan,
                   std::string* held, std::string* why) {
  FileRecord record;
  if (!RecordOfThisProcess(FileRecord::kRewrite, path, &record)) {
    *why = strerror(errno);
    return false;
  }
  // Its size changes as it is rewritten.
  record.file.size = -1;
  FileRecord::Rewrite& rewrite = std::get<FileRecord::Rewrite>(record.part);
  rewrite.size_before = static_cast<int64_t>(file_size);
  rewrite.at = plan.moov_at;
  rewrite.size = plan.moov.size();
  rewrite.sum = RewriteSum(plan.moov.data(), plan.moov.size());
  rewrite.room = plan.slot ? plan.slot->size : 0;
  rewrite.end = plan.end;
  rewrite.grown = plan.slot ? file_size : plan.moov_at + plan.moov.size();
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 || plan.old_moovs.empty() || plan.old_moov_size < Atom::kMinSizeofAtomHeader ||
      !SumOfBytes(fd, plan.old_moovs[0] + Atom::kMinSizeofAtomHeader,
                  plan.old_moov_size - Atom::kMinSizeofAtomHeader, &rewrite.earlier_sum)) {
    *why = "cannot read its movie box: " + std::string(strerror(errno));
    if (fd >= 0) close(fd);
    return false;
  }
  rewrite.volume = VolumeIdOf(fd);
  close(fd);
  rewrite.proved = true;
  rewrite.earlier_at = plan.old_moovs[0];
  rewrite.earlier_size = plan.old_moov_size;
  const std::string name = WriteFileRecord(record);
  if (name.empty()) {
    *why = strerror(errno);
    return false;
  }
  DropFileRecord(*held);
  *held = name;
  return true;
}

FormatStatus WriteInPlace(const std::string& path, uint64_t file_size, const InPlacePlan& plan,
                          const UndoableWrite::StepObserver* watch, std::string* record) {
  // What may be overwritten: headers, the slot and what is cut off, all of
  // them free space or the boxes just freed.
  uint64_t allowance = UndoableWrite::kMaxKeptBytes;
  if (plan.slot) allowance += plan.slot->size;
  if (plan.end < file_size) allowance += file_size - plan.end;
  UndoableWrite file(path, allowance, watch);
  DIOPTRA_RETURN_IF_ERROR(CheckOpened(file, path, file_size));
  std::string why;
  if (record != nullptr && !RecordRewrite(path, file_size, plan, record, &why)) {
    LOG(ERROR) << "Cannot record the rewrite of " << PathsForUser(path)
               << " in the cache folder: " << why;
    return FormatStatus(FORMAT_FILE_WRITE_ERROR,
                        "Cannot rewrite " + path + " in place: its rewrite cannot be recorded in "
                        "the cache folder (" + why + "), and without a record a rewrite cut "
                        "short could not be settled; the file is left as it is");
  }
  // The headers that end the old layout exactly at the new box's place go
  // first, synced on their own: a box size that still reached into the
  // appended bytes would make readers take its inside for boxes.
  bool ok = true;
  for (const auto& header : plan.headers) ok = ok && file.Write(header.first, header.second);
  if (!plan.headers.empty()) ok = ok && file.Sync();
  const std::string& moov = plan.moov;
  if (plan.slot) {
    const Slot& slot = *plan.slot;
    const uint64_t header = Atom::kMinSizeofAtomHeader;
    if (slot.merge) ok = ok && file.Write(slot.at, U32Bytes(slot.size)) && file.Sync();
    ok = ok && file.Write(slot.at + header, moov.substr(header));
    if (slot.size > moov.size()) {
      ok = ok && file.Write(slot.at + moov.size(), FreeSpaceHeader(slot.size - moov.size()));
    }
    ok = ok && file.Sync() && file.Write(slot.at, moov.substr(0, header)) && file.Sync();
  } else {
    ok = ok && file.Write(plan.moov_at, moov) && file.Sync();
  }
  // Stale movie boxes (left by a rewrite a crash ended) before the first
  // one, which readers use until it goes.
  for (auto it = plan.old_moovs.rbegin(); it != plan.old_moovs.rend(); ++it) {
    ok = ok && file.Write(*it + Atom::kSizeOf32bitSize, kFreeType) && file.Sync();
  }
  if (!ok) return PutBack(&file, path, record);
  // The rewrite is complete: a file system that refuses the cut keeps the
  // free space, in a file that plays either way.
  const uint64_t length = std::max<uint64_t>(file_size, plan.moov_at + moov.size());
  if (plan.end < length && !(file.Truncate(plan.end) && file.Sync())) {
    LOG(WARNING) << "The free space at the end of " << PathsForUser(path)
                 << " stays (from offset " << plan.end
                 << "): " << file.error();
  }
  return FormatOk();
}

// Whether a top-level box of this type holds nothing a reader needs.
bool IsFreeSpace(const Atom& atom) {
  return atom.atom_type() == kFreeType || atom.atom_type() == std::string(4, '\0');
}

// The padding a movie box of `content` bytes (without padding) takes to
// fill a slot of `span` bytes, the rest of which is then left as one free
// box after it (none when padding fills it); none when it cannot be filled
// with whole boxes. A `reserve` of 0 pads nothing.
absl::optional<uint64_t> PaddingFor(uint64_t span, uint64_t content, uint64_t reserve) {
  if (span == content) return uint64_t{0};
  if (span < content + Atom::kMinSizeofAtomHeader) return absl::nullopt;
  const uint64_t gap = span - content;
  if (reserve == 0) return uint64_t{0};
  // The rest of a larger slot stays free space, which a later rewrite may
  // take: the box itself keeps only the reserve.
  return gap < reserve + Atom::kMinSizeofAtomHeader ? gap : reserve;
}

// The first run of free boxes that can take a movie box of `content` bytes
// padded as PaddingFor says (see Slot), or none.
absl::optional<Slot> FindSlot(const TopLevelAtoms& top, AtomMOOV& moov, uint64_t content,
                              uint64_t reserve) {
  const std::vector<std::unique_ptr<Atom>>& atoms = top.atoms;
  for (size_t first = 0; first < atoms.size(); ++first) {
    if (atoms[first]->atom_type() != kFreeType) continue;
    size_t last = first;
    uint64_t span = top.stored_sizes[first];
    while (last + 1 < atoms.size() && atoms[last + 1]->atom_type() == kFreeType) {
      span += top.stored_sizes[++last];
    }
    const size_t next = last + 1;
    const bool in_use_after = next < atoms.size();
    const absl::optional<uint64_t> padding = PaddingFor(span, content, reserve);
    if (in_use_after && padding && span < kFourGiB &&
        atoms[first]->header_size() == Atom::kMinSizeofAtomHeader) {
      const uint64_t at = top.positions[first];
      std::string why;
      bool sample_inside = false;
      ForEachSampleRange(moov,
                         [&](uint64_t offset, uint64_t length) {
                           if (offset < at + span && offset + length > at) sample_inside = true;
                         },
                         &why);
      if (why.empty() && !sample_inside) {
        Slot slot;
        slot.at = at;
        slot.size = span;
        slot.merge = last > first;
        slot.padding = *padding;
        return slot;
      }
    }
    first = last;
  }
  return absl::nullopt;
}

FormatStatus WriteRelocatedCopy(MovieFile* in, const std::string& output_url,
                                const std::function<void()>& on_placed);

// Removes the padding an earlier rewrite left in the movie box: the new
// box gets its own.
void RemovePadding(AtomMOOV* moov) {
  for (int i = moov->num_children() - 1; i >= 0; --i) {
    if (moov->child(i)->atom_type() == kFreeType) moov->DeleteChild(i);
  }
}

// Ends the serialised movie box in `bytes` with a free box of `padding`
// bytes (at least 8), its size grown to match; false when its size field
// cannot hold the new size.
bool AddPadding(StringByteStream* bytes, uint64_t padding) {
  const std::string& box = bytes->contents();
  if (box.size() < Atom::kMinSizeofAtomHeader) return false;
  MemoryBinaryReader header(box.substr(0, 16));
  uint32_t size32 = 0;
  if (!header.ReadUInt32(&size32).ok()) return false;
  MemoryBinaryWriter size_field;
  uint64_t at = 0;
  if (size32 == static_cast<uint32_t>(Atom::kIndicateSizeIs64)) {
    uint64_t size64 = 0;
    if (!header.Seek(8).ok() || !header.ReadUInt64(&size64).ok()) return false;
    size_field.PutUInt64(size64 + padding);
    at = 8;
  } else {
    if (uint64_t{size32} + padding >= kFourGiB) return false;
    size_field.PutUInt32(static_cast<uint32_t>(size32 + padding));
  }
  std::string tail = FreeSpaceHeader(padding);
  tail.resize(padding, '\0');
  const std::string field = size_field.TakeContents();
  const uint64_t end = box.size();
  return bytes->WriteAt(at, field.data(), field.size()) &&
         bytes->WriteAt(end, tail.data(), tail.size());
}

// How a rewrite in place places its movie box.
struct Placement {
  // Padding a box keeps (0: none, the engine's own output).
  uint64_t reserve = 0;
  // Whether it may be appended when no slot takes it; otherwise the file is
  // left as it is.
  bool may_append = true;
  // Told when a copy takes the file's name (CommitTempFile).
  std::function<void()> on_placed;
};

// Writes the edited movie box of `in` back into its own file, crash-safe;
// `appended` tells whether it went after the last box.
// `record`: where a user's file is, the record of its rewrite (see
// RecordRewrite).
FormatStatus RewriteInPlace(MovieFile* file, const UndoableWrite::StepObserver* watch,
                            const Placement& placement, bool* appended = nullptr,
                            std::string* record = nullptr) {
  MovieFile& in = *file;
  const std::string& path = in.path;
  const TopLevelAtoms& top = in.top;
  const std::vector<std::unique_ptr<Atom>>& atoms = top.atoms;
  const uint64_t file_size = top.stream_size;

  if (in.fragmented) {
    // Readers need the movie box ahead of the fragments and the index at
    // the end, so it cannot be appended: every fragment moves instead,
    // through a complete copy that replaces the file only when finished.
    // Like every output written anew, the copy takes this name only: other
    // hard links keep the file as it was, so nothing is lost.
    LOG(INFO) << "Rewrite the fragmented file through a copy";
    return WriteRelocatedCopy(&in, path, placement.on_placed);
  }

  InPlacePlan plan;
  const int moov_index = in.moov_index;
  if (placement.reserve > 0) RemovePadding(MovieBox(in));
  std::shared_ptr<StringByteStream> serialized;
  DIOPTRA_RETURN_IF_ERROR(SerializeAtoms(atoms, moov_index, moov_index + 1, &serialized));
  plan.slot = FindSlot(top, *MovieBox(in), serialized->contents().size(), placement.reserve);
  if (!plan.slot && !placement.may_append) return FormatOk();
  const uint64_t padding = plan.slot ? plan.slot->padding : placement.reserve;
  if (padding > 0 && !AddPadding(serialized.get(), padding)) {
    // Only a box near 4 GiB with a 32-bit size: appended without padding.
    if (plan.slot) {
      return FormatStatus(FORMAT_UNEXPECTED_ERROR, "Cannot pad the movie box of " + path);
    }
    LOG(WARNING) << "The movie box of " << PathsForUser(path) << " is appended without padding";
  }
  for (size_t i = 0; i < atoms.size(); ++i) {
    if (atoms[i]->atom_type() == kMoovType) plan.old_moovs.push_back(top.positions[i]);
  }
  plan.old_moov_size = top.stored_sizes[moov_index];
  // The edited tree is not needed any more: a large movie box is then held
  // as its bytes and one tree at a time.
  in.top.atoms[moov_index] = std::make_unique<Atom>(0, 0, kMoovType);
  DIOPTRA_RETURN_IF_ERROR(TakeIfReadsBack(serialized, 1, &plan.moov));
  serialized.reset();
  plan.moov_at = top.end;
  if (!top.whole()) {
    const uint64_t stray = file_size - top.end;
    const uint64_t free_size = std::max<uint64_t>(stray, Atom::kMinSizeofAtomHeader);
    plan.headers.push_back({top.end, FreeSpaceHeader(free_size)});
    plan.moov_at = top.end + free_size;
  } else {
    uint32_t last_size32 = 1;
    std::unique_ptr<BinaryReader> peek = in.reader->Clone();
    if (!peek->Seek(top.positions.back()).ok() || !peek->ReadUInt32(&last_size32).ok()) {
      return FormatStatus(FORMAT_FILE_FORMAT_ERROR, "Cannot read the last box of " + path);
    }
    if (last_size32 == static_cast<uint32_t>(Atom::kIndicateSizeIsToEndOfFile)) {
      const uint64_t last_size = top.stored_sizes.back();
      if (last_size >= kFourGiB) {
        return FormatStatus(FORMAT_FILE_FORMAT_ERROR,
                            "The last box of the file runs to its end; the movie box cannot be "
                            "appended after it");
      }
      if (atoms.back()->atom_type() == std::string(4, '\0')) {
        // Zero padding, which reads as a box without a type: a free box.
        plan.headers.push_back({top.positions.back(), FreeSpaceHeader(last_size)});
      } else {
        MemoryBinaryWriter size_field;
        size_field.PutUInt32(static_cast<uint32_t>(last_size));
        plan.headers.push_back({top.positions.back(), size_field.TakeContents()});
      }
    }
  }
  if (plan.slot) {
    plan.moov_at = plan.slot->at;
    LOG(INFO) << "Move moov into free space at " << plan.moov_at;
  } else {
    LOG(INFO) << "Move moov to the end:  " << plan.moov_at;
  }
  if (appended != nullptr) *appended = !plan.slot;
  // Once the old movie boxes are free, the file ends with the last box in
  // use: the new movie box, or a box that keeps its place.
  plan.end = plan.moov_at + plan.moov.size();
  for (size_t i = 0; i < atoms.size(); ++i) {
    if (atoms[i]->atom_type() == kMoovType || IsFreeSpace(*atoms[i])) continue;
    plan.end = std::max(plan.end, top.positions[i] + top.stored_sizes[i]);
  }
  // The rewrite writes through a descriptor of its own: the reader's stream
  // is not written, so it holds no bytes still to be flushed.
  return WriteInPlace(path, file_size, plan, watch, record);
}

// Whether the free space just before the file's last box, a movie box, is
// larger than that box: the file then holds more than two movie boxes
// beyond what it needs.
bool FreeRunBeforeExceedsLastMovieBox(const MovieFile& in) {
  const TopLevelAtoms& top = in.top;
  const std::vector<std::unique_ptr<Atom>>& atoms = top.atoms;
  if (!top.whole() || atoms.empty() || in.moov_index != static_cast<int>(atoms.size()) - 1) {
    return false;
  }
  uint64_t run = 0;
  for (int i = in.moov_index - 1; i >= 0 && IsFreeSpace(*atoms[i]); --i) run += top.stored_sizes[i];
  return run > top.stored_sizes.back();
}

FormatStatus ModifyInPlace(const MoovModifier& modifier, const std::string& path,
                           const UndoableWrite::StepObserver* watch,
                           const std::function<void()>& on_placed = {}) {
  // One writer of the file at a time: a rewrite an ended process cut is
  // settled to one movie box before this one reads the file, and another
  // writer's is waited for.
  if (SettleRecordsNaming(path, OtherWriterWaitLeft()) != NameSettled::kClear) {
    return FormatStatus(FORMAT_FILE_WRITE_ERROR,
                        "Cannot rewrite " + path + " in place: another writer is still "
                        "rewriting it");
  }
  MovieFile in;
  DIOPTRA_RETURN_IF_ERROR(OpenMovieFile(path, FileByteStream::kReadWrite, &in));
  DIOPTRA_RETURN_IF_ERROR(modifier(MovieBox(in)));
  Placement placement;
  placement.reserve = kMovieBoxReserve;
  placement.on_placed = on_placed;
  bool appended = false;
  // Dropped once the file is settled, whichever way this returns.
  std::string record;
  const std::unique_ptr<std::string, void (*)(std::string*)> drop(
      &record, [](std::string* name) { DropFileRecord(*name); });
  DIOPTRA_RETURN_IF_ERROR(RewriteInPlace(&in, watch, placement, &appended, &record));
  if (!appended) return FormatOk();
  // The box just appended follows the boxes it freed. Where they (with free
  // space beside them) are larger than it, it moves into them, as a second
  // rewrite would, and the file ends with it again: so the file never holds
  // more than two movie boxes beyond what it needs.
  MovieFile again;
  if (!OpenMovieFile(path, FileByteStream::kReadWrite, &again).ok() ||
      !FreeRunBeforeExceedsLastMovieBox(again)) {
    return FormatOk();
  }
  LOG(INFO) << "Move moov into the free space before it";
  placement.may_append = false;
  const FormatStatus moved = RewriteInPlace(&again, watch, placement, nullptr, &record);
  // The metadata is in: a failure to move it leaves the file as it was
  // after the first rewrite, which plays.
  if (!moved.ok()) {
    LOG(WARNING) << "The movie box of " << PathsForUser(path)
                 << " stays at the end: " << moved.message_text();
  }
  return FormatOk();
}

FormatStatus ModifyCompactly(const MoovModifier& modifier, const std::string& path) {
  MovieFile in;
  DIOPTRA_RETURN_IF_ERROR(OpenMovieFile(path, FileByteStream::kReadWrite, &in));
  DIOPTRA_RETURN_IF_ERROR(modifier(MovieBox(in)));
  const TopLevelAtoms& top = in.top;
  const std::vector<std::unique_ptr<Atom>>& atoms = top.atoms;
  bool media_after = in.fragmented;
  for (size_t i = in.moov_index + 1; i < atoms.size(); ++i) {
    media_after = media_after || atoms[i]->atom_type() == kMdatType;
  }
  // Media data after the movie box would have to move.
  if (media_after) return RewriteInPlace(&in, nullptr, Placement());

  const int count = static_cast<int>(atoms.size()) - in.moov_index;
  const uint64_t at = top.positions[in.moov_index];
  std::shared_ptr<StringByteStream> serialized;
  DIOPTRA_RETURN_IF_ERROR(SerializeAtoms(atoms, in.moov_index, static_cast<int>(atoms.size()), &serialized));
  std::string bytes;
  DIOPTRA_RETURN_IF_ERROR(TakeIfReadsBack(serialized, count, &bytes));
  serialized.reset();
  LOG(INFO) << "Update moov and following boxes in place after mdat";
  // No sync: nothing reads the file before its owner syncs it whole. A
  // failure (a full disk) still puts it back, so that the owner keeps what
  // it had.
  const uint64_t file_size = top.stream_size;
  UndoableWrite file(path, UndoableWrite::kMaxKeptBytes + (file_size - at));
  DIOPTRA_RETURN_IF_ERROR(CheckOpened(file, path, file_size));
  bool ok = file.Write(at, bytes);
  if (ok && at + bytes.size() < file_size) ok = file.Truncate(at + bytes.size());
  return ok ? FormatOk() : PutBack(&file, path);
}

// Old and new offsets of every top-level box when the movie box moves to
// just before the first box of media data.
struct Layout {
  std::vector<Atom*> order;
  std::vector<uint64_t> new_positions;  // by index into `order`
};

Layout PlanLayout(const std::vector<std::unique_ptr<Atom>>& atoms, int moov_index,
                  int first_media_index) {
  Layout layout;
  for (int i = 0; i < static_cast<int>(atoms.size()); ++i) {
    if (moov_index > first_media_index && i == first_media_index) {
      layout.order.push_back(atoms[moov_index].get());
    }
    if (moov_index > first_media_index && i == moov_index) continue;
    layout.order.push_back(atoms[i].get());
  }
  uint64_t position = 0;
  for (Atom* atom : layout.order) {
    layout.new_positions.push_back(position);
    position += atom->total_size();
  }
  return layout;
}

// How far each original box moves in the new layout.
std::vector<int64_t> BoxShifts(const std::vector<std::unique_ptr<Atom>>& atoms,
                               const TopLevelAtoms& top, const Layout& layout) {
  std::vector<int64_t> shifts(atoms.size(), 0);
  for (size_t i = 0; i < atoms.size(); ++i) {
    for (size_t j = 0; j < layout.order.size(); ++j) {
      if (layout.order[j] == atoms[i].get()) {
        shifts[i] = static_cast<int64_t>(layout.new_positions[j]) -
                    static_cast<int64_t>(top.positions[i]);
        break;
      }
    }
  }
  return shifts;
}

FormatStatus CollectChunkTables(AtomMOOV* moov, std::vector<AtomSTCO*>* tables) {
  for (AtomTRAK* track : moov->tracks()) {
    AtomSTBL* stbl = track->atom_stbl();
    if (stbl == nullptr) {
      return FormatStatus(FORMAT_FILE_FORMAT_ERROR, "track does not contain stbl atom");
    }
    AtomSTCO* stco = FindChild<AtomSTCO>(*stbl);
    if (stco == nullptr) {
      return FormatStatus(FORMAT_FILE_FORMAT_ERROR, "track does not contain stco atom");
    }
    tables->push_back(stco);
  }
  return FormatOk();
}

// A raw box whose payload was loaded and edited; written from memory.
class AtomBytes : public Atom {
 public:
  AtomBytes(uint64_t header_size, std::string payload, const std::string& type)
      : Atom(header_size, payload.size(), type), payload_(std::move(payload)) {}

  FormatStatus WriteDataWithoutChildren(BinaryWriter* writer) const override {
    return writer->PutString(payload_);
  }
  uint64_t GetDataSizeWithoutChildren() const override { return payload_.size(); }

 private:
  std::string payload_;
};

// Writes the input's boxes, with the movie box ahead of the media data and
// every absolute offset that moves rewritten (chunk tables, fragment base
// offsets, the fragment index), to a temporary file for `output_url`, and
// commits it there (synced, renamed or copied over; see temp_files.h).
FormatStatus WriteRelocatedCopy(MovieFile* in, const std::string& output_url,
                                const std::function<void()>& on_placed) {
  const TopLevelAtoms& top = in->top;
  const std::vector<std::unique_ptr<Atom>>& atoms = top.atoms;
  const int moov_index = in->moov_index;
  AtomMOOV* moov = MovieBox(*in);
  int first_media = -1;
  for (int i = 0; i < static_cast<int>(atoms.size()); ++i) {
    const std::string& type = atoms[i]->atom_type();
    if (type == kMoofType && i < moov_index) {
      return FormatStatus(FORMAT_FILE_FORMAT_ERROR,
                          "Movie fragments before the movie box are not supported: " + in->path);
    }
    if (first_media < 0 && (type == kMdatType || type == kMoofType)) first_media = i;
  }

  Layout layout = PlanLayout(atoms, moov_index, first_media);
  std::vector<int64_t> shifts = BoxShifts(atoms, top, layout);
  // A byte of the old file moves with the box that holds it; offsets past
  // the last box move with the last box.
  const OffsetRelocation relocate = [&top, &shifts](uint64_t offset) {
    auto it = std::upper_bound(top.positions.begin(), top.positions.end(), offset);
    const size_t box = it == top.positions.begin()
                           ? 0
                           : static_cast<size_t>(it - top.positions.begin()) - 1;
    return offset + static_cast<uint64_t>(shifts[box]);
  };
  const bool moves = std::any_of(shifts.begin(), shifts.end(), [](int64_t s) { return s != 0; });
  if (moves) {
    // The shifts depend on the movie box's size, which grows when a chunk
    // table switches to 64-bit offsets: repeat until the layout is stable.
    std::vector<AtomSTCO*> tables;
    DIOPTRA_RETURN_IF_ERROR(CollectChunkTables(moov, &tables));
    for (int pass = 0;; ++pass) {
      if (pass == kMaxLayoutPasses) {
        return FormatStatus(FORMAT_UNEXPECTED_ERROR, "Chunk offsets did not settle");
      }
      LOG(INFO) << "Adjusting STCO offsets by " << shifts[in->mdat_index] << " bytes";
      for (AtomSTCO* stco : tables) stco->RelocateChunkOffsets(relocate);
      layout = PlanLayout(atoms, moov_index, first_media);
      std::vector<int64_t> next = BoxShifts(atoms, top, layout);
      if (next == shifts) break;
      shifts = std::move(next);
    }
  }

  // Fragment boxes are small: the ones holding offsets that move are loaded,
  // edited and written from memory.
  std::vector<std::unique_ptr<Atom>> edited;
  if (moves && in->fragmented) {
    for (size_t i = 0; i < atoms.size(); ++i) {
      const std::string& type = atoms[i]->atom_type();
      if (type != kMoofType && type != kMfraType) continue;
      const uint64_t size = top.stored_sizes[i];
      if (size > kMaxFragmentBoxBytes || size != atoms[i]->total_size()) {
        return FormatStatus(
            FORMAT_FILE_FORMAT_ERROR,
            StringPrintf("The %s box at offset %llu of %s cannot be rewritten (%llu bytes)",
                         type.c_str(), static_cast<ull>(top.positions[i]), in->path.c_str(),
                         static_cast<ull>(size)));
      }
      std::unique_ptr<BinaryReader> from = in->reader->Clone();
      std::string bytes;
      DIOPTRA_RETURN_IF_ERROR(from->Seek(top.positions[i]));
      DIOPTRA_RETURN_IF_ERROR(from->ReadString(&bytes, size));
      bool changed = false;
      FormatStatus relocated = RelocateFragmentOffsets(relocate, &bytes, &changed);
      if (!relocated.ok()) {
        return FormatStatus(relocated.code(),
                            StringPrintf("%s (the %s box at offset %llu of %s)",
                                         relocated.message_text().c_str(), type.c_str(),
                                         static_cast<ull>(top.positions[i]), in->path.c_str()));
      }
      if (!changed) continue;
      const uint64_t header = atoms[i]->header_size();
      edited.push_back(std::make_unique<AtomBytes>(header, bytes.substr(header), type));
      std::replace(layout.order.begin(), layout.order.end(), atoms[i].get(), edited.back().get());
    }
  }

  // Write a temporary file and commit it at the output's name, so a failure
  // never leaves a partial output or destroys an existing one.
  std::string target;
  std::string temp;
  const int fd = CreateTempFileFor(output_url, &target, &temp);
  if (fd < 0) {
    const int error = errno;
    // A name too long, or a loop of links, is the output's own fault; any
    // other is its folder's.
    if (error == ENAMETOOLONG || error == ELOOP) return CannotWrite(output_url, std::strerror(error));
    std::string dir, base;
    SplitFolder(target.empty() ? output_url : target, &dir, &base);
    // The folder held from the call, removed since: nothing can be made in
    // it, which the user knows by its removal.
    struct stat folder;
    const bool removed = error == ENOENT && stat(dir.empty() ? "." : dir.c_str(), &folder) == 0 &&
                         S_ISDIR(folder.st_mode) && folder.st_nlink == 0;
    dir = PathsForUser(dir);
    if (removed) {
      if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      return CannotWrite(output_url,
                         StringPrintf("the output's folder %s no longer exists",
                                      dir.empty() ? "." : dir.c_str()));
    }
    return CannotWrite(output_url, StringPrintf("cannot create a file in %s: %s",
                                                dir.empty() ? "." : dir.c_str(),
                                                std::strerror(error)));
  }
  std::shared_ptr<FileByteStream> output = FileByteStream::FromDescriptor(fd);
  FormatStatus status;
  {
    BinaryWriterImpl writer(output);
    for (Atom* atom : layout.order) {
      status = WriteAtom(*atom, &writer);
      if (!status.ok()) break;
    }
  }
  if (status.ok() && !output->SyncAndClose()) {
    status = FormatStatus(FORMAT_FILE_WRITE_ERROR, output->error());
  }
  // The writer knows no name, and the user never sees the temporary one:
  // the output as given, and the stream's cause.
  if (status.code() == FORMAT_FILE_WRITE_ERROR) {
    const std::string cause = output->error().empty() ? status.message_text() : output->error();
    status = FormatStatus(FORMAT_FILE_WRITE_ERROR,
                          MessageForUser(CannotWrite(temp, cause).message_text(), temp, output_url));
  }
  if (status.ok()) {
    const CommitResult committed = CommitTempFile(temp, target, on_placed);
    if (!committed && committed.error == ENOENT && IsKnownGone(temp)) {
      // Its own file gone, not the output: where its record went unrenewed
      // (its process stopped for longer than a sweep waits), another start
      // took it for a leftover. The output's name was never written.
      struct stat there;
      const bool held = lstat(target.c_str(), &there) == 0;
      status = CannotWrite(
          output_url,
          StringPrintf("the file being written was removed %s; %s",
                       TempFileLeaseLapsed(temp) ? "while the job was stopped"
                                                 : "before it could take the name",
                       held ? "the file at that name is as it was" : "nothing is at that name"));
    } else if (!committed) {
      status = FormatStatus(FORMAT_FILE_WRITE_ERROR,
                            StringPrintf("Cannot move the rewritten file to %s: %s",
                                         output_url.c_str(), committed.reason.c_str()));
    }
  }
  if (!status.ok()) {
    output->Close();
    DiscardTempFile(temp);
  }
  return status;
}

FormatStatus ModifyToCopy(const MoovModifier& modifier, const std::string& input_url,
                          const std::string& output_url, const std::function<void()>& on_placed) {
  MovieFile in;
  DIOPTRA_RETURN_IF_ERROR(OpenMovieFile(input_url, FileByteStream::kRead, &in));
  DIOPTRA_RETURN_IF_ERROR(modifier(MovieBox(in)));
  return WriteRelocatedCopy(&in, output_url, on_placed);
}

}  // namespace

FormatStatus WriteFreeSpace(uint64_t size, BinaryWriter* writer) {
  if (size >= kFourGiB) {
    DIOPTRA_RETURN_IF_ERROR(writer->PutUInt32(Atom::kIndicateSizeIs64));
    DIOPTRA_RETURN_IF_ERROR(writer->PutString(kFreeType));
    return writer->PutUInt64(size);
  }
  DIOPTRA_RETURN_IF_ERROR(writer->PutUInt32(static_cast<uint32_t>(size)));
  return writer->PutString(kFreeType);
}

FormatStatus InjectSphericalMetadataToMoov(StereoMode mode, std::unique_ptr<AtomSV3D> sv3d,
                                           std::unique_ptr<AtomUUID> uuid, AtomMOOV* moov) {
  AtomTRAK* track = moov->GetFirstVideoTrack();
  if (track == nullptr) {
    return FormatStatus(FORMAT_FILE_FORMAT_ERROR,
                        "File has no video track during spherical injection");
  }
  if (uuid != nullptr) {
    DeleteChildren<AtomUUID>(track);
    track->AddChild(std::move(uuid));
  }
  if (sv3d != nullptr) {
    VisualSampleEntry* entry = track->visual_sample_entry();
    if (entry == nullptr) {
      return FormatStatus(FORMAT_FILE_FORMAT_ERROR, "Track has no visual sample entry");
    }
    auto st3d = std::make_unique<AtomST3D>();
    st3d->stereo_mode = mode;
    st3d->Update();
    DeleteChildren<AtomST3D>(entry);
    DeleteChildren<AtomSV3D>(entry);
    entry->AddChild(std::move(st3d));
    entry->AddChild(std::move(sv3d));
  }
  return FormatOk();
}

FormatStatus InjectProjectionMetadataToMoov(StereoMode mode, const std::string& sv3d_bytes,
                                            AtomMOOV* moov) {
  MemoryBinaryReader reader(sv3d_bytes);
  std::unique_ptr<Atom> box = ReadAtom(&reader);
  if (box == nullptr || dynamic_cast<AtomSV3D*>(box.get()) == nullptr) {
    return FormatStatus(FORMAT_FILE_FORMAT_ERROR, "Cannot parse the Sv3d Atom");
  }
  std::unique_ptr<AtomSV3D> sv3d(static_cast<AtomSV3D*>(box.release()));
  return InjectSphericalMetadataToMoov(mode, std::move(sv3d), nullptr, moov);
}

FormatStatus CheckVideoFile(const std::string& path) {
  MovieFile in;
  DIOPTRA_RETURN_IF_ERROR(OpenMovieFile(path, FileByteStream::kRead, &in));
  if (MovieBox(in)->GetFirstVideoTrack() == nullptr) {
    return FormatStatus(FORMAT_FILE_FORMAT_ERROR, "File has no video track: " + path);
  }
  return FormatOk();
}

FormatStatus ModifyMoov(const MoovModifier& modifier, const std::string& input_url,
                        const std::string& output_url, const std::function<void()>& on_placed) {
  if (!modifier || input_url.empty() || output_url.empty()) {
    return FormatStatus(FORMAT_UNEXPECTED_ERROR,
                        "Must provide non-null modifier and non-empty input and output urls.");
  }
  if (IsOneName(input_url, output_url)) {
    return ModifyInPlace(modifier, input_url, nullptr, on_placed);
  }
  return ModifyToCopy(modifier, input_url, output_url, on_placed);
}

FormatStatus ModifyMoovInPlaceWatched(const MoovModifier& modifier, const std::string& path,
                                      const UndoableWrite::StepObserver& watch) {
  if (!modifier || path.empty()) {
    return FormatStatus(FORMAT_UNEXPECTED_ERROR,
                        "Must provide non-null modifier and non-empty input and output urls.");
  }
  return ModifyInPlace(modifier, path, &watch);
}

FormatStatus ModifyMoovCompactly(const MoovModifier& modifier, const std::string& path) {
  if (!modifier || path.empty()) {
    return FormatStatus(FORMAT_UNEXPECTED_ERROR,
                        "Must provide non-null modifier and non-empty input and output urls.");
  }
  return ModifyCompactly(modifier, path);
}

}  // namespace dioptra
