// The multi-picture index of a JPEG file: an APP2 section that holds "MPF\0"
// and a TIFF-structured table (CIPA DC-007) locating further images stored
// after the primary image's end-of-image marker, such as the gain map or the
// depth map of a phone photo. The table gives each image's size and its
// position counted from the table's TIFF header, so every change to the
// sections in front of the image data moves what it locates. XmpIo writes
// each index rewritten for the file being written, or leaves it out when it
// does not locate its images: a written index never points anywhere but at
// them.
//
//   std::vector<std::string> payloads;
//   WriteSections(RelocateMultiPictureIndexes(sections, &payloads), &out);
#ifndef XMPMETA_MULTI_PICTURE_INDEX_H_
#define XMPMETA_MULTI_PICTURE_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "xmpmeta/jpeg_io.h"

namespace xmpmeta {

// An APP2 section whose payload begins with "MPF\0".
bool IsMultiPictureIndex(int marker, std::string_view data);

// One image of the table.
struct MultiPictureEntry {
  uint32_t attributes = 0;
  // Bytes from the image's start-of-image to its end-of-image marker.
  uint32_t size = 0;
  // From the table's TIFF header; 0 for the primary image (the file itself).
  uint32_t offset = 0;
};

// The table of one index, read from its APP2 payload in either byte order.
class MultiPictureIndex {
 public:
  // False, with the damage named in `error`, when the payload holds no
  // well-formed table (truncated, offsets outside it, no entries, an image
  // count that disagrees with the entries).
  bool Parse(std::string_view payload, std::string* error);

  const std::vector<MultiPictureEntry>& entries() const { return entries_; }

  // Writes entry `i`'s size and offset into `payload`, a copy of the payload
  // parsed; nothing else of it changes.
  void SetEntry(size_t i, uint32_t size, uint32_t offset, std::string* payload) const;

 private:
  bool big_endian_ = false;
  // Where the first entry lies in the payload.
  size_t entries_at_ = 0;
  std::vector<MultiPictureEntry> entries_;
};

// Where the image whose start-of-scan section holds `scan` (scan header,
// entropy-coded data, further tables and scans, end-of-image, trailing
// bytes) ends: the position in `scan` just after its end-of-image marker;
// std::string::npos when it has none.
size_t EndOfImage(std::string_view scan);

// `sections` as they are to be written: views of them, except that each
// multi-picture index is either rewritten (payload held in `payloads`) so
// that its entries give the primary image's new size and the new positions
// of the images it locates, or left out with a warning when it is malformed
// or does not locate images after the primary image's end in the file the
// sections were read from. The views and `payloads` must outlive writing.
std::vector<SectionView> RelocateMultiPictureIndexes(const std::vector<Section>& sections,
                                                     std::vector<std::string>* payloads);

}  // namespace xmpmeta

#endif  // XMPMETA_MULTI_PICTURE_INDEX_H_
