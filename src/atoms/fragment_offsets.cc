/*
 * Walks the nested boxes of a byte string and rewrites the absolute offsets in its tfhd and tfra
 * boxes through a caller's mapping. Each header is bounds-checked before its payload is read, and
 * fields are patched at their existing width, so no box changes size. The work is done on a copy,
 * which replaces the caller's bytes only when the whole walk succeeded and something changed.
 */
#include "atoms/fragment_offsets.h"

#include <cstring>
#include <limits>

#include "base/stringprintf.h"

namespace dioptra {
namespace {

constexpr uint32_t kTfhdBaseDataOffsetPresent = 0x000001;

using ull = unsigned long long;

// Reads `width` bytes, most significant first. There is no bounds check here: callers first make
// sure the field lies inside its box.
uint64_t Get(const std::string& bytes, uint64_t at, int width) {
  uint64_t value = 0;
  for (int i = 0; i < width; ++i) {
    value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  }
  return value;
}

void Put(std::string* bytes, uint64_t at, int width, uint64_t value) {
  for (int i = width - 1; i >= 0; --i) {
    (*bytes)[at + i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
}

FormatStatus Malformed(const char* type, uint64_t at) {
  return FormatStatus(FORMAT_FILE_FORMAT_ERROR,
                      StringPrintf("Malformed %s box at byte %llu of a movie fragment box", type,
                                   static_cast<ull>(at)));
}

// One box header inside [begin, end) of `bytes`.
struct Header {
  std::string type;
  uint64_t payload;  // first byte after the header
  uint64_t end;      // first byte after the box
};

// Needs begin <= end, or the unsigned differences wrap. On success begin < payload <= end of the
// box <= `end`, which the payload length checks of Tfhd and Tfra rely on.
bool ReadHeader(const std::string& bytes, uint64_t begin, uint64_t end, Header* h) {
  if (end - begin < 8) return false;
  uint64_t size = Get(bytes, begin, 4);
  h->type = bytes.substr(begin + 4, 4);
  h->payload = begin + 8;
  if (size == 1) {
    if (end - begin < 16) return false;
    size = Get(bytes, begin + 8, 8);
    h->payload = begin + 16;
  } else if (size == 0) {
    // Size 0 means the box runs to the end of the enclosing range.
    size = end - begin;
  }
  // Refusing a size smaller than the header also guarantees that Walk moves forward by at least 8
  // bytes per box.
  if (size < h->payload - begin || size > end - begin) return false;
  h->end = begin + size;
  return true;
}

class Relocator {
 public:
  Relocator(const OffsetRelocation& relocate, std::string* bytes)
      : relocate_(relocate), bytes_(bytes) {}

  // Walks the children of [begin, end), descending into `moof`, `traf` and
  // `mfra`, patching `tfhd` and `tfra`.
  FormatStatus Walk(uint64_t begin, uint64_t end) {
    while (begin < end) {
      Header h;
      if (!ReadHeader(*bytes_, begin, end, &h)) return Malformed("child", begin);
      if (h.type == "moof" || h.type == "traf" || h.type == "mfra") {
        DIOPTRA_RETURN_IF_ERROR(Walk(h.payload, h.end));
      } else if (h.type == "tfhd") {
        DIOPTRA_RETURN_IF_ERROR(Tfhd(h));
      } else if (h.type == "tfra") {
        DIOPTRA_RETURN_IF_ERROR(Tfra(h));
      }
      begin = h.end;
    }
    return FormatOk();
  }

  bool changed() const { return changed_; }

 private:
  // version/flags, track id, then the optional 64-bit base data offset.
  FormatStatus Tfhd(const Header& h) {
    if (h.end - h.payload < 8) return Malformed("tfhd", h.payload);
    // The mask drops the version, which is the top byte of the same 32-bit word.
    const uint32_t flags = static_cast<uint32_t>(Get(*bytes_, h.payload, 4)) & 0xffffff;
    if ((flags & kTfhdBaseDataOffsetPresent) == 0) return FormatOk();
    if (h.end - h.payload < 16) return Malformed("tfhd", h.payload);
    // The result can be ignored, since Relocate fails only for 4-byte fields.
    Relocate(h.payload + 8, 8);
    return FormatOk();
  }

  // version/flags, track id, the three length fields, the entry count, then
  // entries of time and fragment offset (both 64-bit in version 1) followed
  // by the traf, trun and sample numbers of the given lengths.
  FormatStatus Tfra(const Header& h) {
    if (h.end - h.payload < 16) return Malformed("tfra", h.payload);
    const int version = static_cast<uint8_t>((*bytes_)[h.payload]);
    const uint32_t lengths = static_cast<uint32_t>(Get(*bytes_, h.payload + 8, 4));
    const uint64_t count = Get(*bytes_, h.payload + 12, 4);
    const uint64_t wide = version == 1 ? 8 : 4;
    // Each 2-bit length field stores its byte count minus one. Version 1 with all lengths 0 gives
    // 2 * 8 + 1 + 1 + 1 = 19 bytes an entry; version 0 with all lengths 3 gives 2 * 4 + 4 + 4 + 4
    // = 20.
    const uint64_t entry = 2 * wide + ((lengths >> 4) & 3) + 1 + ((lengths >> 2) & 3) + 1 +
                           (lengths & 3) + 1;
    const uint64_t first = h.payload + 16;
    // Bounds the claimed count by the bytes present before the loop touches any entry; `entry` is
    // at least 11, so the division is sound.
    if (count > (h.end - first) / entry) return Malformed("tfra", h.payload);
    for (uint64_t i = 0; i < count; ++i) {
      // The offset comes after the time, which has the same width, hence the extra `wide`.
      const uint64_t at = first + i * entry + wide;
      if (!Relocate(at, static_cast<int>(wide))) {
        return FormatStatus(FORMAT_FILE_FORMAT_ERROR,
                            StringPrintf("A fragment index entry at byte %llu does not fit its "
                                         "32-bit field after the move",
                                         static_cast<ull>(at)));
      }
    }
    return FormatOk();
  }

  bool Relocate(uint64_t at, int width) {
    const uint64_t old = Get(*bytes_, at, width);
    const uint64_t moved = relocate_(old);
    // Tested before writing, as Put would silently keep only the low 32 bits.
    if (width == 4 && moved > std::numeric_limits<uint32_t>::max()) return false;
    if (moved != old) {
      Put(bytes_, at, width, moved);
      changed_ = true;
    }
    return true;
  }

  // Held by reference, so the mapping must outlive the Relocator.
  const OffsetRelocation& relocate_;
  std::string* bytes_;
  bool changed_ = false;
};

}  // namespace

FormatStatus RelocateFragmentOffsets(const OffsetRelocation& relocate, std::string* box,
                                     bool* changed) {
  *changed = false;
  // A later box may fail after earlier ones were patched; the copy keeps `*box` whole in that
  // case.
  std::string patched = *box;
  Relocator relocator(relocate, &patched);
  DIOPTRA_RETURN_IF_ERROR(relocator.Walk(0, patched.size()));
  if (relocator.changed()) {
    box->swap(patched);
    *changed = true;
  }
  return FormatOk();
}

}  // namespace dioptra
