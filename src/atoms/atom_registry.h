// Maps a box type to the record class that parses it. Each record's source
// file registers its FourCCs from a static initialiser, so the table is full
// before the first box is read; types without a record are read as raw
// payload nodes that copy their bytes from the source stream when written.
//
//   DIOPTRA_REGISTER_ATOM(AtomTRAK, "trak");
//   std::unique_ptr<Atom> box = AtomRegistry::CreateAtom(8, 100, "trak");
//
// Registration and lookup are thread-safe.
#ifndef ATOMS_ATOM_REGISTRY_H_
#define ATOMS_ATOM_REGISTRY_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "atoms/atom.h"

namespace dioptra {

class AtomRegistry {
 public:
  using Factory =
      std::function<std::unique_ptr<Atom>(uint64_t header_size, uint64_t data_size,
                                          const std::string& type)>;

  // Makes `type` build a T(header_size, data_size, type); a later
  // registration of the same type replaces the earlier one.
  template <typename T>
  static void RegisterAtom(const std::string& type) {
    RegisterFactory(type, [](uint64_t header_size, uint64_t data_size, const std::string& t) {
      return std::unique_ptr<Atom>(new T(header_size, data_size, t));
    });
  }

  // The registered record for `type`, or a raw payload node.
  static std::unique_ptr<Atom> CreateAtom(uint64_t header_size, uint64_t data_size,
                                          const std::string& type);

  // True when `type` has a registered record.
  static bool IsRegistered(const std::string& type);

 private:
  static void RegisterFactory(const std::string& type, Factory factory);
};

}  // namespace dioptra

#define DIOPTRA_ATOM_CONCAT_INNER(a, b) a##b
#define DIOPTRA_ATOM_CONCAT(a, b) DIOPTRA_ATOM_CONCAT_INNER(a, b)

// Registers record class `cls` for the FourCC `type` at load time.
#define DIOPTRA_REGISTER_ATOM(cls, type)                                           \
  static const bool DIOPTRA_ATOM_CONCAT(dioptra_atom_registered_, __COUNTER__) = \
      (::dioptra::AtomRegistry::RegisterAtom<cls>(type), true)

#endif  // ATOMS_ATOM_REGISTRY_H_
