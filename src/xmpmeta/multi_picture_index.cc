/*
 * Keeps the image positions in a JPEG's multi-picture index right when the sections before the
 * image data change. RelocateMultiPictureIndexes drives the work: it parses each index, and
 * LocateImages turns the offsets into positions within the scan section's data, using the origins
 * recorded when the file was read. Those positions hold in both files because the scan data are
 * written unchanged. A second pass lays out the written file, and Rewrite then patches sizes and
 * offsets into a copy of the payload. Rewrite depends on a successful Parse, which records where
 * in the payload the fields lie.
 */
#include "xmpmeta/multi_picture_index.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "xmpmeta/external/miniglog/glog/logging.h"

namespace xmpmeta {
namespace {

// Spelled out as characters so that sizeof gives 4; a string literal would add a second NUL and
// make it 5.
constexpr char kSignature[] = {'M', 'P', 'F', '\0'};
constexpr size_t kSignatureSize = sizeof(kSignature);
constexpr int kApp2 = 0xE2;
constexpr int kSos = 0xDA;

constexpr uint16_t kTagNumberOfImages = 0xB001;
constexpr uint16_t kTagEntries = 0xB002;
constexpr uint16_t kTagImageUids = 0xB003;
constexpr size_t kUidSize = 33;
constexpr uint16_t kTypeLong = 4;
constexpr uint16_t kTypeUndefined = 7;
// Three four-byte numbers (attributes, size, offset) and two two-byte entry numbers.
constexpr size_t kEntrySize = 16;
// Tag and type take two bytes each, then come a four-byte count and a four-byte value or offset.
constexpr size_t kIfdEntrySize = 12;

// Reads the table's numbers in its byte order; callers check the bounds.
class Numbers {
 public:
  Numbers(std::string_view bytes, bool big_endian) : bytes_(bytes), big_endian_(big_endian) {}
  // Builds the number byte by byte, so neither the host's byte order nor alignment matters. The
  // bytes 01 02 give 258 in big-endian order and 513 in little-endian order.
  uint32_t Get(size_t at, int size) const {
    uint32_t value = 0;
    for (int i = 0; i < size; ++i) {
      // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended and set
      // all the higher bits.
      const uint32_t byte = static_cast<unsigned char>(bytes_[at + i]);
      value |= big_endian_ ? byte << (8 * (size - 1 - i)) : byte << (8 * i);
    }
    return value;
  }
  uint16_t U16(size_t at) const { return static_cast<uint16_t>(Get(at, 2)); }
  uint32_t U32(size_t at) const { return Get(at, 4); }

 private:
  std::string_view bytes_;
  bool big_endian_;
};

// The inverse of Numbers::Get: writes the low `size` bytes of `value` in the given order. The
// caller must provide room for them.
void Put(uint32_t value, int size, bool big_endian, char* out) {
  for (int i = 0; i < size; ++i) {
    const int shift = big_endian ? 8 * (size - 1 - i) : 8 * i;
    out[i] = static_cast<char>((value >> shift) & 0xFF);
  }
}

void Put32(uint32_t value, bool big_endian, char* out) { Put(value, 4, big_endian, out); }

// Returns false so that a caller can record the reason and leave in one statement.
bool Fail(const std::string& what, std::string* error) {
  *error = what;
  return false;
}

// Where the images an index locates lie in the scan section's data
// (std::string::npos for an entry whose image is not there, with a warning),
// or why the index as a whole cannot be placed.
std::optional<std::vector<size_t>> LocateImages(const Section& index_section,
                                                const MultiPictureIndex& index,
                                                const Section& scan, size_t primary_end,
                                                std::string* why) {
  if (index_section.origin == kNoOrigin || scan.origin == kNoOrigin) {
    *why = "it was not read from a file together with the image data";
    return std::nullopt;
  }
  if (primary_end == std::string::npos) {
    *why = "the primary image has no end-of-image marker";
    return std::nullopt;
  }
  const std::vector<MultiPictureEntry>& entries = index.entries();
  // Reading the first entry needs no check for an empty table, because Parse refuses one.
  if (entries[0].offset != 0) {
    *why = "its first entry, the primary image, has offset " + std::to_string(entries[0].offset);
    return std::nullopt;
  }
  // Positions in the file read; the table counts from its TIFF header.
  const int64_t header = static_cast<int64_t>(index_section.origin) + kSignatureSize;
  const int64_t scan_start = static_cast<int64_t>(scan.origin);
  // Element 0 stays 0 and stands for the primary image, whose place is not looked up here.
  std::vector<size_t> at(entries.size(), 0);
  size_t located = 0;
  for (size_t i = 1; i < entries.size(); ++i) {
    const std::string image = "image " + std::to_string(i + 1);
    // Signed 64-bit arithmetic, since an offset may point before the scan and give a negative
    // result. With the TIFF header at 104, the scan data at 1000 and an offset of 5000, the image
    // is at 4104 in the scan.
    const int64_t in_scan = header + entries[i].offset - scan_start;
    at[i] = std::string::npos;
    // The order matters: the comparison with primary_end removes negative positions before the
    // cast to unsigned, and the minimum size of 2 with the end check guarantees that the next
    // branch can read two bytes.
    if (entries[i].offset == 0 || entries[i].size < 2 ||
        in_scan < static_cast<int64_t>(primary_end) ||
        static_cast<uint64_t>(in_scan) + entries[i].size > scan.data.size()) {
      *why = image + " (" + std::to_string(entries[i].size) + " bytes at offset " +
             std::to_string(entries[i].offset) + ") is not within the bytes after the primary image";
    } else if (static_cast<unsigned char>(scan.data[in_scan]) != 0xFF ||
               static_cast<unsigned char>(scan.data[in_scan + 1]) != 0xD8) {
      *why = image + " does not begin with a start-of-image marker";
    } else {
      at[i] = static_cast<size_t>(in_scan);
      ++located;
      continue;
    }
    // `why` keeps the text of the last entry that failed, which the message for the whole index
    // quotes below.
    XMP_LOG(WARNING) << "Multi-picture index entry left out: " << *why;
  }
  // An index that names further images but locates none of them has
  // nothing left to say.
  if (entries.size() > 1 && located == 0) {
    *why = "it locates none of its images (" + *why + ")";
    return std::nullopt;
  }
  return at;
}

}  // namespace

bool IsMultiPictureIndex(int marker, std::string_view data) {
  return marker == kApp2 && data.size() >= kSignatureSize &&
         std::memcmp(data.data(), kSignature, kSignatureSize) == 0;
}

// Offsets in the table count from the TIFF header, while the positions stored in members count
// from the start of the payload, hence the repeated kSignatureSize. Entries are filled in after
// the last check that can fail, so a failed parse leaves none.
bool MultiPictureIndex::Parse(std::string_view payload, std::string* error) {
  entries_.clear();
  // Zero means that a tag is absent; clearing these keeps positions from an earlier parse out of a
  // later Rewrite.
  image_count_at_ = table_length_at_ = uid_length_at_ = uids_at_ = 0;
  if (!IsMultiPictureIndex(kApp2, payload)) return Fail("no MPF signature", error);
  const std::string_view tiff = payload.substr(kSignatureSize);
  if (tiff.size() < 8) return Fail("truncated TIFF header", error);
  if (tiff.substr(0, 4) == std::string_view("II\x2A\x00", 4)) {
    big_endian_ = false;
  } else if (tiff.substr(0, 4) == std::string_view("MM\x00\x2A", 4)) {
    big_endian_ = true;
  } else {
    return Fail("unknown byte order", error);
  }
  const Numbers n(tiff, big_endian_);
  // Held in 64 bits so that the bounds check cannot wrap: 0xFFFFFFFF + 2 would be 1 in 32 bits and
  // pass.
  const uint64_t ifd = n.U32(4);
  if (ifd < 8 || ifd + 2 > tiff.size()) return Fail("index IFD outside the segment", error);
  const size_t count = n.U16(ifd);
  if (ifd + 2 + count * kIfdEntrySize > tiff.size()) return Fail("truncated index IFD", error);
  // The last 4 bytes are the next-IFD offset that follows the entries. An IFD at 8 with three
  // entries ends at 8 + 2 + 36 + 4 = 50.
  const size_t ifd_end = ifd + 2 + count * kIfdEntrySize + 4;
  std::optional<uint32_t> images;
  std::optional<size_t> entries_at;
  size_t entry_count = 0;
  // The image UID list's IFD entry, when there is one.
  std::optional<size_t> uid_entry;
  for (size_t k = 0; k < count; ++k) {
    const size_t at = ifd + 2 + k * kIfdEntrySize;
    const uint16_t tag = n.U16(at);
    const uint16_t type = n.U16(at + 2);
    const uint32_t values = n.U32(at + 4);
    // The first UID tag counts and repeats are ignored, whereas a repeated image count or entry
    // table is an error. Its contents are judged after the loop, when the number of entries is
    // known.
    if (tag == kTagImageUids && !uid_entry) uid_entry = at;
    if (tag == kTagNumberOfImages) {
      if (type != kTypeLong || values != 1 || images) return Fail("bad image count", error);
      images = n.U32(at + 8);
      // The count is a single four-byte number, so it sits in the IFD entry itself and can be
      // patched there.
      image_count_at_ = kSignatureSize + at + 8;
    } else if (tag == kTagEntries) {
      if (type != kTypeUndefined || entries_at) return Fail("bad entry table", error);
      const uint64_t offset = n.U32(at + 8);
      // A nonzero multiple of 16 cannot fit into the four-byte value field, so the value read
      // above has to be an offset.
      if (values == 0 || values % kEntrySize != 0) return Fail("bad entry table size", error);
      if (offset < 8 || offset + values > tiff.size()) {
        return Fail("entry table outside the segment", error);
      }
      // Rewriting the entries must not change the table that locates them.
      if (offset < ifd_end && ifd < offset + values) {
        return Fail("entry table overlaps the index IFD", error);
      }
      entries_at = static_cast<size_t>(offset);
      entry_count = values / kEntrySize;
      table_length_at_ = kSignatureSize + at + 4;
    }
  }
  if (!entries_at) return Fail("no entry table", error);
  // The image count may be missing; if present it must match. A table of 48 bytes holds three
  // entries.
  if (images && *images != entry_count) {
    return Fail("image count " + std::to_string(*images) + " disagrees with " +
                    std::to_string(entry_count) + " entries",
                error);
  }
  entries_at_ = kSignatureSize + *entries_at;
  entries_.resize(entry_count);
  for (size_t i = 0; i < entry_count; ++i) {
    const size_t at = *entries_at + i * kEntrySize;
    entries_[i].attributes = n.U32(at);
    entries_[i].size = n.U32(at + 4);
    entries_[i].offset = n.U32(at + 8);
    entries_[i].dependent1 = n.U16(at + 12);
    entries_[i].dependent2 = n.U16(at + 14);
  }
  // A UID list of one UID per entry is shortened with the table; one that
  // is not (a count that disagrees, bytes outside the segment or over the
  // IFD or the table) is not the table's, and is written as it was.
  if (uid_entry && n.U16(*uid_entry + 2) == kTypeUndefined &&
      n.U32(*uid_entry + 4) == entry_count * kUidSize) {
    const uint64_t offset = n.U32(*uid_entry + 8);
    const uint64_t end = offset + entry_count * kUidSize;
    const uint64_t table_end = *entries_at + entry_count * kEntrySize;
    // Two ranges overlap when each starts before the other ends. Failing this test is no error:
    // uids_at_ stays 0 and Rewrite leaves the list alone.
    if (offset >= 8 && end <= tiff.size() && !(offset < ifd_end && ifd < end) &&
        !(offset < table_end && *entries_at < end)) {
      uid_length_at_ = kSignatureSize + *uid_entry + 4;
      uids_at_ = kSignatureSize + static_cast<size_t>(offset);
    }
  }
  return true;
}

void MultiPictureIndex::Rewrite(const std::vector<PlacedEntry>& placed,
                                std::string* payload) const {
  // The payload keeps its length throughout, so this pointer and the recorded positions stay
  // valid.
  char* p = &(*payload)[0];
  // New entry numbers (from 1) by old position; 0 for an entry left out.
  std::vector<uint16_t> renumbered(entries_.size(), 0);
  for (size_t k = 0; k < placed.size(); ++k) {
    // If entries 0 and 2 of three are kept, this becomes {1, 0, 2}: a dependency on image 3 now
    // names 2, and one on image 2 becomes 0.
    renumbered[placed[k].index] = static_cast<uint16_t>(k + 1);
  }
  // A number naming no entry of the table is not ours to change.
  auto dependent = [&](uint16_t number) -> uint16_t {
    if (number == 0 || number > entries_.size()) return number;
    return renumbered[number - 1];
  };
  // Copied before the area is cleared, because kept UIDs move forward within the same bytes.
  const std::string uids =
      uids_at_ != 0 ? payload->substr(uids_at_, entries_.size() * kUidSize) : std::string();
  // Clears the whole old table first, so that no left-out entry remains behind the kept ones.
  std::fill(p + entries_at_, p + entries_at_ + entries_.size() * kEntrySize, '\0');
  if (uids_at_ != 0) std::fill(p + uids_at_, p + uids_at_ + uids.size(), '\0');
  for (size_t k = 0; k < placed.size(); ++k) {
    const MultiPictureEntry& entry = entries_[placed[k].index];
    char* out = p + entries_at_ + k * kEntrySize;
    Put32(entry.attributes, big_endian_, out);
    Put32(placed[k].size, big_endian_, out + 4);
    Put32(placed[k].offset, big_endian_, out + 8);
    Put(dependent(entry.dependent1), 2, big_endian_, out + 12);
    Put(dependent(entry.dependent2), 2, big_endian_, out + 14);
    if (uids_at_ != 0) {
      // Takes the UID from its old position in the copy and puts it at the new one, in step with
      // its entry.
      uids.copy(p + uids_at_ + k * kUidSize, kUidSize, placed[k].index * kUidSize);
    }
  }
  const uint32_t kept = static_cast<uint32_t>(placed.size());
  // Position 0 lies in the signature and so can mark an absent tag. The table's length needs no
  // such test, since Parse requires the table.
  if (image_count_at_ != 0) Put32(kept, big_endian_, p + image_count_at_);
  Put32(kept * kEntrySize, big_endian_, p + table_length_at_);
  // With two entries kept, the image count is 2, the table length 32 and the UID length 66.
  if (uid_length_at_ != 0) Put32(kept * kUidSize, big_endian_, p + uid_length_at_);
}

// Steps over headers and tables by their length fields, so that FF D9 among their bytes is not
// taken for the end, and searches byte by byte only after them. `scan` must begin just after the
// start-of-scan marker.
size_t EndOfImage(std::string_view scan) {
  const auto* d = reinterpret_cast<const unsigned char*>(scan.data());
  const size_t size = scan.size();
  size_t at = 0;
  // After a start of scan or another table comes its length field.
  bool length_follows = true;
  while (true) {
    if (length_follows) {
      if (at + 2 > size) return std::string::npos;
      const size_t length = (size_t{d[at]} << 8) | d[at + 1];
      // The length includes its own two bytes, so a smaller value is malformed.
      if (length < 2) return std::string::npos;
      at += length;
      if (at > size) return std::string::npos;
    }
    // The next marker: 0xFF followed by neither a stuffed 0x00, a restart
    // marker (both within entropy-coded data) nor a fill byte.
    while (true) {
      const void* ff = at < size ? std::memchr(d + at, 0xFF, size - at) : nullptr;
      if (ff == nullptr) return std::string::npos;
      at = static_cast<size_t>(static_cast<const unsigned char*>(ff) - d);
      // A 0xFF as the very last byte has no marker code after it.
      if (at + 1 >= size) return std::string::npos;
      const unsigned char next = d[at + 1];
      if (next == 0xFF) {
        // Moves by one byte only, since the second 0xFF may itself begin the marker: in FF FF D9
        // the end is still found.
        at += 1;
      } else if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
        at += 2;
      } else {
        break;
      }
    }
    const unsigned char marker = d[at + 1];
    at += 2;
    if (marker == 0xD9) return at;
    // A start of image before the end: the image was cut short.
    if (marker == 0xD8) return std::string::npos;
    // Marker 0x01 stands alone, so the search goes on right after it instead of reading a length.
    length_follows = marker != 0x01;
  }
}

std::vector<SectionView> RelocateMultiPictureIndexes(const std::vector<Section>& sections,
                                                     std::vector<std::string>* payloads) {
  payloads->clear();
  std::vector<SectionView> out;
  out.reserve(sections.size());
  size_t indexes = 0;
  // Points at the first scan section inside `sections`; the address identifies it in the loop
  // below and gives its index later.
  const Section* scan = nullptr;
  for (const Section& section : sections) {
    if (IsMultiPictureIndex(section.marker, section.data)) ++indexes;
    if (scan == nullptr && section.marker == kSos) scan = &section;
  }
  // Without an index nothing needs rewriting, so the views refer to the input and `payloads` stays
  // empty.
  if (indexes == 0) {
    for (const Section& section : sections) out.push_back({section.marker, section.data});
    return out;
  }
  // The views point into the payloads: no reallocation after the first.
  payloads->reserve(indexes);
  const size_t primary_end = scan != nullptr ? EndOfImage(scan->data) : std::string::npos;

  // Which indexes locate their images, and where those lie in the scan
  // section's data (which is written unchanged).
  struct Kept {
    MultiPictureIndex index;
    std::vector<size_t> in_scan;
  };
  // Runs parallel to `sections`; an element stays empty for an ordinary section and for an index
  // that is left out.
  std::vector<std::optional<Kept>> kept(sections.size());
  bool scan_seen = false;
  for (size_t s = 0; s < sections.size(); ++s) {
    const Section& section = sections[s];
    if (&section == scan) scan_seen = true;
    if (!IsMultiPictureIndex(section.marker, section.data)) continue;
    std::string why;
    Kept k;
    if (!k.index.Parse(section.data, &why)) {
      why = "it is malformed (" + why + ")";
    } else if (scan == nullptr || scan_seen) {
      why = "no image data follows it";
    } else if (std::optional<std::vector<size_t>> at =
                   LocateImages(section, k.index, *scan, primary_end, &why)) {
      k.in_scan = std::move(*at);
      kept[s] = std::move(k);
      continue;
    }
    XMP_LOG(WARNING) << "Multi-picture index left out: " << why;
  }

  // Where each section's data will lie in the written file.
  std::vector<uint64_t> written_at(sections.size(), 0);
  // The layout can be computed before any rewriting because Rewrite does not change a payload's
  // length. Counting starts at 2, after the start-of-image marker.
  uint64_t at = 2;
  for (size_t s = 0; s < sections.size(); ++s) {
    const Section& section = sections[s];
    // An index that will be left out takes no space, so it must not shift what follows.
    if (IsMultiPictureIndex(section.marker, section.data) && !kept[s]) continue;
    // A scan's data include their length field, so just the marker comes first; other sections
    // have marker and length. An APP0 section of 4 bytes has its data at 6, and the next section's
    // data begin at 14.
    at += section.marker == kSos ? 2 : 4;
    written_at[s] = at;
    at += section.data.size();
  }
  // If the whole file fits in 32 bits, so does every position and size in it, and the casts below
  // lose nothing.
  const bool addressable = at <= std::numeric_limits<uint32_t>::max();
  const uint64_t scan_at = scan != nullptr ? written_at[scan - sections.data()] : 0;

  for (size_t s = 0; s < sections.size(); ++s) {
    const Section& section = sections[s];
    if (!IsMultiPictureIndex(section.marker, section.data)) {
      out.push_back({section.marker, section.data});
      continue;
    }
    if (!kept[s]) continue;
    if (!addressable) {
      XMP_LOG(WARNING) << "Multi-picture index left out: the file is larger than it can address";
      continue;
    }
    const uint64_t header = written_at[s] + kSignatureSize;
    std::string payload = section.data;
    const Kept& k = *kept[s];
    const std::vector<MultiPictureEntry>& entries = k.index.entries();
    // The primary image runs from the start of the file to its end marker, and its offset stays 0.
    // Scan data at 500 with the end at 2000 give a size of 2500.
    std::vector<PlacedEntry> placed = {{0, static_cast<uint32_t>(scan_at + primary_end), 0}};
    for (size_t i = 1; i < entries.size(); ++i) {
      if (k.in_scan[i] == std::string::npos) continue;
      // With the TIFF header at 18 and an image at 2100 in that scan, the offset is 500 + 2100 -
      // 18 = 2582. It cannot be negative, because a kept index precedes the scan.
      placed.push_back(
          {i, entries[i].size, static_cast<uint32_t>(scan_at + k.in_scan[i] - header)});
    }
    k.index.Rewrite(placed, &payload);
    // The payload moves to its final place before the view is taken; a view of the local string
    // would dangle.
    payloads->push_back(std::move(payload));
    out.push_back({section.marker, payloads->back()});
  }
  return out;
}

}  // namespace xmpmeta
