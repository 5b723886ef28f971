// The track header ("tkhd"): times, track id, duration, layer, volume, the
// transformation matrix and the presentation size in whole pixels. Version 1
// has 64-bit times and duration.
#ifndef ATOMS_ATOM_TKHD_H_
#define ATOMS_ATOM_TKHD_H_

#include <array>
#include <cstdint>
#include <string>

#include "atoms/atom.h"

namespace dioptra {

class AtomTKHD : public FullAtom {
 public:
  static constexpr char kType[] = "tkhd";

  AtomTKHD();
  AtomTKHD(uint64_t header_size, uint64_t data_size, const std::string& type);

  FormatStatus WriteDataWithoutChildren(BinaryWriter* writer) const override;
  FormatStatus ReadDataWithoutChildren(BinaryReader* reader) override;
  // 96 bytes in version 1, else 84.
  uint64_t GetDataSizeWithoutChildren() const override;

  uint64_t creation_time = 0;
  uint64_t modification_time = 0;
  uint32_t track_id = 0;
  uint64_t duration = 0;
  uint16_t layer = 0;
  uint16_t alternate_group = 0;
  uint16_t volume = 0;
  // The identity: 1.0 in 16.16 on the diagonal, 1.0 in 2.30 last.
  std::array<uint32_t, 9> matrix = {65536, 0, 0, 0, 65536, 0, 0, 0, 1073741824};
  // Whole pixels; the 16.16 fraction is dropped on reading.
  uint32_t width = 0;
  uint32_t height = 0;

 private:
  bool wide() const { return version() == 1; }

  uint32_t reserved1_ = 0;
  std::array<uint32_t, 2> reserved2_ = {0, 0};
  uint16_t reserved3_ = 0;
};

}  // namespace dioptra

#endif  // ATOMS_ATOM_TKHD_H_
