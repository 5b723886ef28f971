// A user-type box ("uuid"): a 16-byte extended type and a payload kept byte
// for byte. The version-1 spherical XML travels in one.
//
//   auto box = std::make_unique<dioptra::AtomUUID>();
//   box->user_type = kSphericalV1UiidId;
//   box->payload = xml;
//   box->Update();
#ifndef ATOMS_ATOM_UUID_H_
#define ATOMS_ATOM_UUID_H_

#include <cstdint>
#include <string>

#include "atoms/atom.h"

namespace dioptra {

class AtomUUID : public Atom {
 public:
  static constexpr char kType[] = "uuid";

  AtomUUID();
  AtomUUID(uint64_t header_size, uint64_t data_size, const std::string& type);

  // Fails with code 2 when user_type is not 16 bytes; writes nothing then.
  FormatStatus WriteDataWithoutChildren(BinaryWriter* writer) const override;
  FormatStatus ReadDataWithoutChildren(BinaryReader* reader) override;
  uint64_t GetDataSizeWithoutChildren() const override {
    return user_type.size() + payload.size();
  }

  std::string user_type;
  std::string payload;
};

}  // namespace dioptra

#endif  // ATOMS_ATOM_UUID_H_
