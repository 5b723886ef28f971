// The stereoscopic video box ("st3d") of a visual sample entry: how the two
// eyes are packed in a frame.
//
//   auto st3d = std::make_unique<dioptra::AtomST3D>();
//   st3d->stereo_mode = dioptra::StereoMode::kLeftRight;
#ifndef ATOMS_ATOM_ST3D_H_
#define ATOMS_ATOM_ST3D_H_

#include <cstdint>
#include <string>

#include "atoms/atom.h"

namespace dioptra {

// The st3d byte: 0 mono, 1 top-bottom, 2 left-right.
enum StereoMode : int32_t {
  kMono = 0,
  kTopBottom = 1,
  kLeftRight = 2,
};

class AtomST3D : public FullAtom {
 public:
  static constexpr char kType[] = "st3d";

  AtomST3D();
  AtomST3D(uint64_t header_size, uint64_t data_size, const std::string& type);

  FormatStatus WriteDataWithoutChildren(BinaryWriter* writer) const override;
  FormatStatus ReadDataWithoutChildren(BinaryReader* reader) override;
  uint64_t GetDataSizeWithoutChildren() const override { return 5; }

  // Written as its low byte.
  StereoMode stereo_mode = kMono;
};

}  // namespace dioptra

#endif  // ATOMS_ATOM_ST3D_H_
