#include "atoms/atom_registry.h"

#include <utility>

#include "absl/base/const_init.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"

namespace dioptra {
namespace {

ABSL_CONST_INIT absl::Mutex registry_mutex(absl::kConstInit);

using AtomMap = absl::flat_hash_map<std::string, AtomRegistry::Factory>;

// Created by the first registration and never freed: registrations run from
// static initialisers in any order, and lookups may run until exit.
AtomMap* atom_map ABSL_GUARDED_BY(registry_mutex) = nullptr;

// A box without a record: a reader clone standing at its payload, copied
// through when the box is written. The payload is never loaded.
class AtomDefault : public Atom {
 public:
  using Atom::Atom;

  FormatStatus ReadDataWithoutChildren(BinaryReader* reader) override {
    reader_ = reader->Clone();
    return reader->Seek(reader->Tell() + data_size());
  }

  FormatStatus WriteDataWithoutChildren(BinaryWriter* writer) const override {
    if (reader_ == nullptr) return FormatOk();
    // Each write copies from the payload's start, so a raw box may be written
    // more than once.
    std::unique_ptr<BinaryReader> from = reader_->Clone();
    return writer->PutData(from.get(), data_size());
  }

  uint64_t GetDataSizeWithoutChildren() const override { return data_size(); }

 private:
  std::unique_ptr<BinaryReader> reader_;
};

}  // namespace

void AtomRegistry::RegisterFactory(const std::string& type, Factory factory) {
  absl::MutexLock lock(&registry_mutex);
  if (atom_map == nullptr) atom_map = new AtomMap();
  (*atom_map)[type] = std::move(factory);
}

std::unique_ptr<Atom> AtomRegistry::CreateAtom(uint64_t header_size, uint64_t data_size,
                                               const std::string& type) {
  {
    absl::MutexLock lock(&registry_mutex);
    if (atom_map != nullptr) {
      auto it = atom_map->find(type);
      if (it != atom_map->end()) return it->second(header_size, data_size, type);
    }
  }
  return std::make_unique<AtomDefault>(header_size, data_size, type);
}

bool AtomRegistry::IsRegistered(const std::string& type) {
  absl::MutexLock lock(&registry_mutex);
  return atom_map != nullptr && atom_map->contains(type);
}

}  // namespace dioptra
