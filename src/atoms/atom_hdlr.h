// The handler box ("hdlr"): the media type of a track ("vide", "soun", ...)
// and a name kept byte for byte.
//
//   if (hdlr->GetTrackMediaType() == AtomHDLR::kVisualMediaType) ...
#ifndef ATOMS_ATOM_HDLR_H_
#define ATOMS_ATOM_HDLR_H_

#include <cstdint>
#include <string>

#include "atoms/atom.h"

namespace dioptra {

// `text` cut to its first n characters when longer; a negative n keeps it.
std::string CapSize(const std::string& text, int n);

class AtomHDLR : public FullAtom {
 public:
  static constexpr char kType[] = "hdlr";

  static constexpr char kVisualSubtype[] = "vide";
  static constexpr char kSoundSubtype[] = "soun";
  static constexpr char kTextSubtype[] = "text";
  static constexpr char kSubtitleSubtype[] = "sbtl";
  static constexpr char kBaseSubtype[] = "gnrc";
  static constexpr char kClosedCaptionSubtype[] = "clcp";
  static constexpr char kHintSubtype[] = "hint";
  static constexpr char kMPEGSubtype[] = "MPEG";
  static constexpr char kMuxedSubtype[] = "muxx";
  static constexpr char kODSMSubtype[] = "odsm";
  static constexpr char kSDSMSubtype[] = "sdsm";
  static constexpr char kQuartzComposerSubtype[] = "qzr ";
  static constexpr char kSkinSubtype[] = "skin";
  static constexpr char kSpriteSubtype[] = "sprt";
  static constexpr char kStreamingSubtype[] = "strm";
  static constexpr char kTimecodeSubtype[] = "tmcd";
  static constexpr char kTimedMetaSubtype[] = "tmet";
  static constexpr char kTweenSubtype[] = "twen";
  static constexpr char kMetaSubtype[] = "meta";

  // GetTrackMediaType of a "vide" handler.
  static constexpr uint32_t kVisualMediaType = 1;

  // Four NUL bytes for each code, a one-byte NUL name.
  AtomHDLR();
  // All four strings empty.
  AtomHDLR(uint64_t header_size, uint64_t data_size, const std::string& type);

  FormatStatus WriteDataWithoutChildren(BinaryWriter* writer) const override;
  FormatStatus ReadDataWithoutChildren(BinaryReader* reader) override;
  uint64_t GetDataSizeWithoutChildren() const override;

  // 1 "vide", 2 "soun", ... 19 "meta" in the order of the constants above;
  // 0 for anything else.
  uint32_t GetTrackMediaType() const;
  // Copies up to four characters over the subtype; sizes are not recomputed.
  void set_component_subtype(const std::string& subtype);

  std::string component_type;
  std::string component_subtype;
  std::string component_manufacturer;
  uint32_t component_flags = 0;
  uint32_t component_flags_mask = 0;
  // Every byte after the flags mask, terminator or length byte included.
  std::string component_name;
};

}  // namespace dioptra

#endif  // ATOMS_ATOM_HDLR_H_
