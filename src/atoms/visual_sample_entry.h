// A visual sample entry (avc1, hvc1, apch, ... 39 video FourCCs): the 78
// bytes of frame size, resolution, compressor name and depth, then children
// such as the codec configuration, st3d and sv3d.
//
//   auto entry = std::make_unique<dioptra::VisualSampleEntry>("avc1");
#ifndef ATOMS_VISUAL_SAMPLE_ENTRY_H_
#define ATOMS_VISUAL_SAMPLE_ENTRY_H_

#include <cstdint>
#include <string>

#include "atoms/atom.h"

namespace dioptra {

class VisualSampleEntry : public Atom {
 public:
  // The FourCCs read as visual sample entries.
  static const char* const kTypes[39];

  // Default fields, computed sizes.
  explicit VisualSampleEntry(const std::string& type);
  VisualSampleEntry(uint64_t header_size, uint64_t data_size, const std::string& type);

  FormatStatus WriteDataWithoutChildren(BinaryWriter* writer) const override;
  FormatStatus ReadDataWithoutChildren(BinaryReader* reader) override;
  uint64_t GetDataSizeWithoutChildren() const override { return 78; }

  uint16_t data_reference_index = 1;
  uint16_t version = 0;
  uint16_t revision_level = 0;
  std::string vendor = std::string(4, '\0');
  uint32_t temporal_quality = 0;
  uint32_t spatial_quality = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  // Integer parts of the 16.16 resolutions.
  uint32_t horizontal_resolution = 72;
  uint32_t vertical_resolution = 72;
  uint16_t frame_count = 1;
  uint8_t compressor_name_length = 31;
  // 31 bytes, unchanged.
  std::string compressor_name = std::string(31, '\0');
  uint16_t depth = 24;
  uint16_t color_table_id = 0xffff;

 private:
  uint32_t reserved1_ = 0;
  uint16_t reserved2_ = 0;
  uint32_t data_size_field_ = 0;
};

}  // namespace dioptra

#endif  // ATOMS_VISUAL_SAMPLE_ENTRY_H_
