/*
 * Reads, writes and grows the edit list. The version decides the entry width for the whole list,
 * so it is read before the count is checked and written before any entry. The size calculation,
 * the count check and both loops depend on that same version.
 */
#include "atoms/atom_elst.h"

#include "atoms/atom_registry.h"
#include "glog/logging.h"

namespace dioptra {

AtomELST::AtomELST() : FullAtom(0, 0, kType) { Update(); }

AtomELST::AtomELST(uint64_t header_size, uint64_t data_size, const std::string& type)
    : FullAtom(header_size, data_size, type) {}

uint64_t AtomELST::GetDataSizeWithoutChildren() const {
  return 8 + EntrySize() * entries_.size();
}

bool AtomELST::CheckNumEntries(uint32_t n) const {
  // Checks before memory is reserved for a count taken from the file. In version 0, 32 data bytes
  // hold (32 - 8) / 12 = 2 entries, so a count of 3 is refused; a larger box passes.
  if (data_size() >= 8 + EntrySize() * n) return true;
  LOG(WARNING) << "CheckNumEntries" << " NumEntries is insane: " << n;
  return false;
}

void AtomELST::AddEntry(const Entry& entry) {
  if (entry.segment_duration >= (uint64_t{1} << 32) || entry.media_time < INT32_MIN ||
      entry.media_time > INT32_MAX) {
    // One wide entry widens all of them: two version-0 entries take 8 + 24 = 32 bytes, and adding
    // a wide third gives 8 + 60 = 68.
    set_version(1);
    Update();
  }
  entries_.push_back(entry);
  Update();
}

FormatStatus AtomELST::WriteDataWithoutChildren(BinaryWriter* writer) const {
  DIOPTRA_RETURN_IF_ERROR(VersionAndFlags(writer));
  DIOPTRA_RETURN_IF_ERROR(writer->PutUInt32(static_cast<uint32_t>(entries_.size())));
  // Any version other than 1 is written in the narrow layout, matching EntrySize.
  const bool wide = version() == 1;
  for (const Entry& entry : entries_) {
    if (wide) {
      DIOPTRA_RETURN_IF_ERROR(writer->PutUInt64(entry.segment_duration));
      DIOPTRA_RETURN_IF_ERROR(writer->PutUInt64(static_cast<uint64_t>(entry.media_time)));
    } else {
      DIOPTRA_RETURN_IF_ERROR(writer->PutUInt32(static_cast<uint32_t>(entry.segment_duration)));
      DIOPTRA_RETURN_IF_ERROR(writer->PutUInt32(static_cast<uint32_t>(entry.media_time)));
    }
    DIOPTRA_RETURN_IF_ERROR(writer->PutUInt16(static_cast<uint16_t>(entry.media_rate_integer)));
    DIOPTRA_RETURN_IF_ERROR(writer->PutUInt16(static_cast<uint16_t>(entry.media_rate_fraction)));
  }
  return FormatOk();
}

FormatStatus AtomELST::ReadDataWithoutChildren(BinaryReader* reader) {
  DIOPTRA_RETURN_IF_ERROR(ReadVersionAndFlags(reader));
  uint32_t count = 0;
  DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt32(&count));
  if (!CheckNumEntries(count)) {
    return FormatStatus(FORMAT_FILE_FORMAT_ERROR, "entry count does not match data size");
  }
  // A repeated read replaces the old list; a failure midway leaves the entries read so far.
  entries_.clear();
  entries_.reserve(count);
  const bool wide = version() == 1;
  for (uint32_t i = 0; i < count; ++i) {
    Entry entry;
    if (wide) {
      uint64_t time = 0;
      DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt64(&entry.segment_duration));
      DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt64(&time));
      entry.media_time = static_cast<int64_t>(time);
    } else {
      uint32_t duration = 0;
      uint32_t time = 0;
      DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt32(&duration));
      DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt32(&time));
      entry.segment_duration = duration;
      // The signed cast keeps empty edits negative: the word 0xFFFFFFFF becomes -1, not
      // 4294967295.
      entry.media_time = static_cast<int32_t>(time);
    }
    uint16_t rate = 0;
    DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt16(&rate));
    entry.media_rate_integer = static_cast<int16_t>(rate);
    DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt16(&rate));
    entry.media_rate_fraction = static_cast<int16_t>(rate);
    entries_.push_back(entry);
  }
  return FormatOk();
}

DIOPTRA_REGISTER_ATOM(AtomELST, AtomELST::kType);

}  // namespace dioptra
