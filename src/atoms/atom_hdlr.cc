/*
 * Reads and writes the handler record and maps its subtype to a media type number. The fixed
 * fields come first and the name takes whatever the stored data size leaves, so both directions
 * depend on that size being current. The strings are public and assigning them does not resize the
 * box: call Update before writing when a length has changed.
 */
#include "atoms/atom_hdlr.h"

#include "atoms/atom_registry.h"

namespace dioptra {

std::string CapSize(const std::string& text, int n) {
  if (n >= 0 && text.size() > static_cast<size_t>(n)) return text.substr(0, n);
  return text;
}

AtomHDLR::AtomHDLR()
    : FullAtom(0, 0, kType),
      component_type(4, '\0'),
      component_subtype(4, '\0'),
      component_manufacturer(4, '\0'),
      component_name(1, '\0') {
  Update();
}

AtomHDLR::AtomHDLR(uint64_t header_size, uint64_t data_size, const std::string& type)
    : FullAtom(header_size, data_size, type) {}

uint64_t AtomHDLR::GetDataSizeWithoutChildren() const {
  // The 12 covers version and flags, the component flags and their mask, 4 bytes each; a default
  // box has 12 + 12 + 1 = 25 data bytes.
  return 12 + component_type.size() + component_subtype.size() +
         component_manufacturer.size() + component_name.size();
}

FormatStatus AtomHDLR::WriteDataWithoutChildren(BinaryWriter* writer) const {
  const int64_t start = writer->Tell();
  DIOPTRA_RETURN_IF_ERROR(VersionAndFlags(writer));
  DIOPTRA_RETURN_IF_ERROR(writer->PutString(CapSize(component_type, 4)));
  DIOPTRA_RETURN_IF_ERROR(writer->PutString(CapSize(component_subtype, 4)));
  DIOPTRA_RETURN_IF_ERROR(writer->PutString(CapSize(component_manufacturer, 4)));
  DIOPTRA_RETURN_IF_ERROR(writer->PutUInt32(component_flags));
  DIOPTRA_RETURN_IF_ERROR(writer->PutUInt32(component_flags_mask));
  // Limits the name to the bytes left in the box. With a data size of 25, the 24 fixed bytes leave
  // room for 1, so a longer name set without an Update is cut to that.
  const int64_t room = start + static_cast<int64_t>(data_size()) - writer->Tell();
  const int cap = room < 0 ? 0 : (room > INT32_MAX ? INT32_MAX : static_cast<int>(room));
  return writer->PutString(CapSize(component_name, cap));
}

FormatStatus AtomHDLR::ReadDataWithoutChildren(BinaryReader* reader) {
  if (data_size() < 24) {
    return FormatStatus(FORMAT_FILE_FORMAT_ERROR, "Handler box too small for its fields");
  }
  // Taken before the first read, because the name's length is what remains up to this point: 30
  // data bytes give a 6-byte name.
  const uint64_t end = reader->Tell() + data_size();
  DIOPTRA_RETURN_IF_ERROR(ReadVersionAndFlags(reader));
  DIOPTRA_RETURN_IF_ERROR(reader->ReadString(&component_type, 4));
  DIOPTRA_RETURN_IF_ERROR(reader->ReadString(&component_subtype, 4));
  DIOPTRA_RETURN_IF_ERROR(reader->ReadString(&component_manufacturer, 4));
  DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt32(&component_flags));
  DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt32(&component_flags_mask));
  return reader->ReadString(&component_name, end - reader->Tell());
}

uint32_t AtomHDLR::GetTrackMediaType() const {
  static const char* const kSubtypes[] = {
      kVisualSubtype,  kSoundSubtype,     kTextSubtype,           kSubtitleSubtype,
      kBaseSubtype,    kClosedCaptionSubtype, kHintSubtype,       kMPEGSubtype,
      kMuxedSubtype,   kODSMSubtype,      kSDSMSubtype,           kQuartzComposerSubtype,
      kSkinSubtype,    kSpriteSubtype,    kStreamingSubtype,      kTimecodeSubtype,
      kTimedMetaSubtype, kTweenSubtype,   kMetaSubtype};
  for (uint32_t i = 0; i < sizeof(kSubtypes) / sizeof(kSubtypes[0]); ++i) {
    // The number is the table position plus one, so reordering the table changes the results and
    // breaks the match with kVisualMediaType.
    if (component_subtype == kSubtypes[i]) return i + 1;
  }
  return 0;
}

void AtomHDLR::set_component_subtype(const std::string& subtype) {
  // Overwrites in place and never lengthens: "tm" over "vide" gives "tmde", and an empty subtype
  // stays empty.
  for (size_t i = 0; i < 4 && i < subtype.size() && i < component_subtype.size(); ++i) {
    component_subtype[i] = subtype[i];
  }
}

DIOPTRA_REGISTER_ATOM(AtomHDLR, AtomHDLR::kType);

}  // namespace dioptra
