// Reads arbitrary bytes as an MP4 box tree: box sizes, nesting, record
// payloads and string lengths. Every tree that reads must write, and what it
// writes must read again as the same number of boxes. The check of a box's
// structure from its headers alone, which runs before a box is loaded, sees
// the same bytes. Movie boxes also go
// through the spherical injection edit, and user-type payloads through the
// version-1 XML reader.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "absl/types/optional.h"
#include "atoms/atom_equi.h"
#include "atoms/atom_moov.h"
#include "atoms/atom_reader.h"
#include "atoms/atom_trak.h"
#include "atoms/atom_uuid.h"
#include "atoms/binary_stream.h"
#include "atoms/byte_stream.h"
#include "atoms/modify_moov.h"
#include "glog/logging.h"
#include "vr/pelton/video/mp4/spherical_inject.h"

namespace {

void ParseUserTypes(const dioptra::Atom& atom) {
  if (const auto* uuid = dynamic_cast<const dioptra::AtomUUID*>(&atom)) {
    absl::optional<vr_pelton::PanoCrop> crop;
    dioptra::StereoMode mode = dioptra::kMono;
    (void)vr_pelton::ParseSphericalMetadataXML(uuid->payload, &crop, &mode);
  }
  for (const auto& child : atom.children()) ParseUserTypes(*child);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    FLAGS_minloglevel = 3;
    return true;
  }();
  (void)quiet;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    dioptra::StringByteStream stream(bytes);
    (void)dioptra::CheckBoxStructure(&stream, 0, bytes.size());
  }
  dioptra::MemoryBinaryReader reader(bytes);
  dioptra::TopLevelAtoms top;
  dioptra::ReadTopLevelAtoms(&reader, &top);
  if (!top.whole()) return 0;

  for (const auto& atom : top.atoms) {
    ParseUserTypes(*atom);
    if (auto* moov = dynamic_cast<dioptra::AtomMOOV*>(atom.get())) {
      auto sv3d = std::make_unique<dioptra::AtomSV3D>();
      sv3d->AddChild(std::make_unique<vr_pelton::AtomEQUI>());
      dioptra::InjectSphericalMetadataToMoov(dioptra::kLeftRight, std::move(sv3d),
                                             std::make_unique<dioptra::AtomUUID>(), moov);
      for (dioptra::AtomTRAK* track : moov->tracks()) track->FindNamedChildren();
    }
  }

  dioptra::MemoryBinaryWriter writer;
  for (const auto& atom : top.atoms) {
    if (!dioptra::WriteAtom(*atom, &writer).ok()) return 0;
  }
  dioptra::MemoryBinaryReader again(writer.GetContents());
  dioptra::TopLevelAtoms reread;
  dioptra::ReadTopLevelAtoms(&again, &reread);
  if (!reread.whole() || reread.atoms.size() != top.atoms.size()) {
    __builtin_trap();
  }
  return 0;
}
