/*
 * Turns the bytes of fragment and segment boxes into plain records. Each Parse moves the reader
 * forward through the fields in their stored order and returns false at the first read or check
 * that fails, which can leave the record half filled, so its values count only after a true
 * result. Container boxes scan their children first and then fetch them by type, while leaf boxes
 * read their fields directly. A count read from a box is checked against the bytes left before a
 * list is sized from it.
 */
#include "media/formats/mp4/fragment_boxes.h"

#include <limits>

namespace media {
namespace mp4 {
namespace {

// The division comes first so that count * entry_size cannot wrap round to a small number and pass
// HasBytes. entry_size must not be 0.
bool CountFits(const BoxReader* reader, uint64_t count, uint64_t entry_size) {
  return count <= std::numeric_limits<uint64_t>::max() / entry_size &&
         reader->HasBytes(count * entry_size);
}

bool ReadFullBoxWithZeroFlags(BoxReader* reader) {
  return reader->ReadFullBoxHeader() && reader->flags() == 0;
}

bool ReadFullBoxVersion0Flags0(BoxReader* reader) {
  return reader->ReadFullBoxHeader() && reader->version() == 0 && reader->flags() == 0;
}

// Reads group boxes of type T until one of the `seig` grouping type, which is
// kept; the entries of every other grouping type are dropped.
template <typename T>
bool ReadSeigGroup(BoxReader* reader, T* box) {
  // The loop relies on ReadChild using up the child it reads, so HasChild moves on to the next
  // one. If no `seig` box turns up, the result is still true and entries is empty, but
  // grouping_type keeps the last value read; callers should therefore look at entries.
  while (reader->HasChild(box)) {
    if (!reader->ReadChild(box)) return false;
    if (box->grouping_type == FOURCC_SEIG) break;
    box->entries.clear();
  }
  return true;
}

}  // namespace

bool FileType::Parse(BoxReader* reader) {
  if (!reader->ReadFourCC(&major_brand) || !reader->Read4(&minor_version)) return false;
  // The compatible brands are not kept.
  const uint64_t rest = reader->size() - reader->pos();
  // Only whole four-byte brands are skipped: with 10 bytes left, 8 are skipped and 2 stay unread.
  return reader->SkipBytes(rest - rest % 4);
}

bool MovieFragmentHeader::Parse(BoxReader* reader) {
  // The four bytes skipped are the version and flags, which are accepted whatever they hold.
  return reader->SkipBytes(4) && reader->Read4(&sequence_number);
}

bool TrackFragmentHeader::Parse(BoxReader* reader) {
  if (!reader->ReadFullBoxHeader() || !reader->Read4(&track_id)) return false;
  const uint32_t flags = reader->flags();
  // Samples addressed from an explicit base offset cannot be located in a
  // stream read from its fragment heads.
  if (flags & 0x1) return false;
  // A record may be parsed into more than once, so the optional fields are cleared before the
  // flags decide which of them are read. The reads below must stay in this order, because the
  // fields are stored one after another with no gap for an absent one.
  sample_description_index = 0;
  default_sample_duration = 0;
  default_sample_size = 0;
  default_sample_flags = 0;
  has_default_sample_flags = false;
  if ((flags & 0x2) && !reader->Read4(&sample_description_index)) return false;
  if ((flags & 0x8) && !reader->Read4(&default_sample_duration)) return false;
  if ((flags & 0x10) && !reader->Read4(&default_sample_size)) return false;
  if (flags & 0x20) {
    if (!reader->Read4(&default_sample_flags)) return false;
    // Tells a stored default of 0 apart from no default at all.
    has_default_sample_flags = true;
  }
  return true;
}

bool TrackFragmentDecodeTime::Parse(BoxReader* reader) {
  if (!reader->ReadFullBoxHeader()) return false;
  // Any version other than 1 is read as a 32-bit time and widened.
  return reader->version() == 1 ? reader->Read8(&decode_time) : reader->Read4Into8(&decode_time);
}

bool TrackFragmentRun::Parse(BoxReader* reader) {
  if (!reader->ReadFullBoxHeader() || !reader->Read4(&sample_count)) return false;
  const uint32_t flags = reader->flags();

  data_offset = 0;
  if ((flags & 0x1) && !reader->Read4(&data_offset)) return false;
  uint32_t first_sample_flags = 0;
  const bool first_sample_flags_present = (flags & 0x4) != 0;
  if (first_sample_flags_present && !reader->Read4(&first_sample_flags)) return false;

  const bool durations_present = (flags & 0x100) != 0;
  const bool sizes_present = (flags & 0x200) != 0;
  const bool flags_present = (flags & 0x400) != 0;
  const bool offsets_present = (flags & 0x800) != 0;
  // Each sample carries one 32-bit word per field present, so flags 0x300 give two words per
  // sample. The sum is 64-bit so that the product with sample_count cannot overflow.
  const uint64_t fields = static_cast<uint64_t>(durations_present) + sizes_present +
                          flags_present + offsets_present;
  const uint64_t words = fields * sample_count;
  if (words > 2147483646u || !CountFits(reader, words, 4)) return false;

  // assign both sizes and clears the lists, so nothing from an earlier parse survives, and an
  // absent field leaves its list empty.
  sample_durations.assign(durations_present ? sample_count : 0, 0);
  sample_sizes.assign(sizes_present ? sample_count : 0, 0);
  sample_flags.assign(flags_present ? sample_count : 0, 0);
  sample_composition_time_offsets.assign(offsets_present ? sample_count : 0, 0);
  // Without per-sample fields there is nothing to read, however many samples
  // the run claims.
  for (uint32_t i = 0; fields != 0 && i < sample_count; ++i) {
    if (durations_present && !reader->Read4(&sample_durations[i])) return false;
    if (sizes_present && !reader->Read4(&sample_sizes[i])) return false;
    if (flags_present && !reader->Read4(&sample_flags[i])) return false;
    if (offsets_present && !reader->Read4s(&sample_composition_time_offsets[i])) return false;
  }

  if (first_sample_flags_present) {
    // When only the first sample's flags are stored, the list has one entry whatever sample_count
    // says. Code that indexes sample_flags must check its size, not sample_count.
    if (sample_flags.empty()) {
      sample_flags.push_back(first_sample_flags);
    } else {
      sample_flags[0] = first_sample_flags;
    }
  }
  return true;
}

SampleDependsOn IndependentAndDisposableSamples::sample_depends_on(size_t i) const {
  return i < sample_depends_on_.size() ? sample_depends_on_[i] : kSampleDependsOnUnknown;
}

bool IndependentAndDisposableSamples::Parse(BoxReader* reader) {
  if (!ReadFullBoxVersion0Flags0(reader)) return false;
  // The box holds no count of its own: each remaining byte stands for one sample, which also
  // bounds the reserve by the box size.
  const uint64_t count = reader->size() - reader->pos();
  sample_depends_on_.clear();
  sample_depends_on_.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    uint8_t byte;
    if (!reader->Read1(&byte)) return false;
    // Bits 4 and 5 hold the dependency, so 0x20 gives 2. The other bits are dropped, and the value
    // 3, which has no enumerator, fails the whole box.
    const int value = (byte >> 4) & 0x3;
    if (value == 3) return false;
    sample_depends_on_.push_back(static_cast<SampleDependsOn>(value));
  }
  return true;
}

bool TrackFragment::Parse(BoxReader* reader) {
  // ReadChild makes `tfhd` and `tfdt` mandatory; the Maybe calls let the others be absent, so runs
  // can be empty after a successful parse.
  if (!reader->ScanChildren() || !reader->ReadChild(&header) ||
      !reader->ReadChild(&decode_time) || !reader->MaybeReadChildren(&runs) ||
      !reader->MaybeReadChild(&auxiliary_offset) || !reader->MaybeReadChild(&auxiliary_size) ||
      !reader->MaybeReadChild(&sdtp) || !reader->MaybeReadChild(&sample_encryption)) {
    return false;
  }
  return ReadSeigGroup(reader, &sample_group_description) &&
         ReadSeigGroup(reader, &sample_to_group);
}

bool MovieFragment::Parse(BoxReader* reader) {
  return reader->ScanChildren() && reader->ReadChild(&header) &&
         reader->MaybeReadChildren(&tracks) && !tracks.empty() &&
         reader->MaybeReadChildren(&pssh);
}

bool SegmentIndex::Parse(BoxReader* reader) {
  if (!ReadFullBoxWithZeroFlags(reader) || !reader->Read4(&reference_id) ||
      !reader->Read4(&timescale) || timescale == 0) {
    return false;
  }
  // Version 0 stores both values in 32 bits and any other version in 64.
  const bool ok = reader->version() == 0 ? reader->Read4Into8(&earliest_presentation_time) &&
                                               reader->Read4Into8(&first_offset)
                                         : reader->Read8(&earliest_presentation_time) &&
                                               reader->Read8(&first_offset);
  uint16_t count;
  // Each reference takes 12 bytes, three 32-bit words.
  if (!ok || !reader->SkipBytes(2) || !reader->Read2(&count) || !CountFits(reader, count, 12)) {
    return false;
  }
  references.resize(count);
  for (SegmentIndexReference& ref : references) {
    uint32_t word;
    if (!reader->Read4(&word)) return false;
    // The top bit is the type and the low 31 bits the size: 0x80000010 gives true and 16.
    ref.reference_type = (word >> 31) != 0;
    ref.referenced_size = word & 0x7fffffff;
    if (!reader->Read4(&ref.subsegment_duration) || !reader->Read4(&word)) return false;
    // One flag bit, three type bits and 28 bits of delta: 0xB0000123 gives true, 3 and 0x123.
    ref.starts_with_sap = (word >> 31) != 0;
    ref.sap_type = static_cast<uint8_t>((word >> 28) & 0x7);
    ref.sap_delta_time = word & 0x0fffffff;
  }
  return true;
}

bool ProducerReferenceTime::Parse(BoxReader* reader) {
  if (!ReadFullBoxWithZeroFlags(reader) || !reader->Read4(&reference_track_id) ||
      !reader->Read8(&ntp_timestamp)) {
    return false;
  }
  return reader->version() == 0 ? reader->Read4Into8(&media_time) : reader->Read8(&media_time);
}

bool EventMessage::Parse(BoxReader* reader) {
  // The message has no stored length; it is whatever follows id, so it has to be read last.
  return ReadFullBoxVersion0Flags0(reader) && reader->ReadUTF8String(&scheme_id_uri) &&
         reader->ReadUTF8String(&value) && reader->Read4(&timescale) &&
         reader->Read4(&presentation_time_delta) && reader->Read4(&event_duration) &&
         reader->Read4(&id) && reader->ReadRemainingBytesInBuffer(&message_data);
}

}  // namespace mp4
}  // namespace media
