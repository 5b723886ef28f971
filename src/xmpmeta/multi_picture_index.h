// The multi-picture index of a JPEG file: an APP2 section that holds "MPF\0"
// and a TIFF-structured table (CIPA DC-007) locating further images stored
// after the primary image's end-of-image marker, such as the gain map or the
// depth map of a phone photo. The table gives each image's size and its
// position counted from the table's TIFF header, so every change to the
// sections in front of the image data moves what it locates. XmpIo writes
// each index rewritten for the file being written: an entry that does not
// locate its image is left out of the table (the others renumbered), and an
// index that locates none of its images is left out whole, so a written
// index never points anywhere but at them.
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
  // Entry numbers (from 1) of images this one depends on; 0 for none.
  uint16_t dependent1 = 0;
  uint16_t dependent2 = 0;
};

// Where an entry kept by MultiPictureIndex::Rewrite now finds its image.
struct PlacedEntry {
  // The entry's position in the table parsed.
  size_t index = 0;
  uint32_t size = 0;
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

  // Rewrites `payload`, a copy of the payload parsed, to hold the entries
  // `placed` names (ascending, the first entry first) with their new sizes
  // and offsets, numbered anew in that order. The image count, the entry
  // table's length and an image UID list of one UID per entry follow;
  // dependent-image numbers that named a left-out entry become 0. The table
  // and the UID list keep their places, zero-filled after the last kept
  // entry, so nothing else in the payload moves or changes.
  void Rewrite(const std::vector<PlacedEntry>& placed, std::string* payload) const;

 private:
  bool big_endian_ = false;
  // Where, in the payload, the first entry, the image count's value, the
  // entry table's length and the image UID list lie (0 for a tag absent).
  size_t entries_at_ = 0;
  size_t image_count_at_ = 0;
  size_t table_length_at_ = 0;
  size_t uid_length_at_ = 0;
  size_t uids_at_ = 0;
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
// or locates none of its images after the primary image's end in the file
// the sections were read from. An entry whose image is not there (beyond
// the file, inside the primary image, not a start-of-image) is left out of
// its index with a warning; the images themselves are written as they were.
// The views and `payloads` must outlive writing.
std::vector<SectionView> RelocateMultiPictureIndexes(const std::vector<Section>& sections,
                                                     std::vector<std::string>* payloads);

}  // namespace xmpmeta

#endif  // XMPMETA_MULTI_PICTURE_INDEX_H_
