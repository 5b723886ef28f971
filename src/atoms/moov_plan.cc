// Planning a rewrite in place: where the new movie box goes (a slot of
// free space or the end), its padding, the headers that close the old
// layout, and where the file ends once the old boxes are free.
#include "atoms/modify_moov_internal.h"

#include <algorithm>

#include "glog/logging.h"
#include "util/files/file_io.h"

namespace dioptra {
namespace moov_rewrite {

namespace {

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

}  // namespace

FormatStatus RewriteInPlace(MovieFile* file, const UndoableWrite::StepObserver* watch,
                            const Placement& placement, bool* appended,
                            std::string* record) {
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

}  // namespace moov_rewrite
}  // namespace dioptra
