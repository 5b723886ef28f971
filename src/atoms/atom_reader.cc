#include "atoms/atom_reader.h"

#include <algorithm>
#include <limits>
#include <string>

#include "atoms/atom_registry.h"
#include "base/stringprintf.h"
#include "glog/logging.h"

namespace dioptra {
namespace {

constexpr uint64_t kFourGiB = uint64_t{1} << 32;

FormatStatus ReadHeader(BinaryReader* reader, uint64_t start, uint64_t limit,
                        uint64_t* header_size, uint64_t* atom_size, std::string* type) {
  *header_size = 8;
  uint32_t size32 = 0;
  DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt32(&size32));
  DIOPTRA_RETURN_IF_ERROR(reader->ReadString(type, Atom::kAtomTypeSize));
  *atom_size = size32;
  if (size32 == Atom::kIndicateSizeIs64) {
    *header_size = 16;
    DIOPTRA_RETURN_IF_ERROR(reader->ReadUInt64(atom_size));
  } else if (size32 == Atom::kIndicateSizeIsToEndOfFile) {
    *atom_size = limit - start;
  }
  if (*atom_size < *header_size) {
    return FormatStatus(FORMAT_FILE_FORMAT_ERROR,
                        StringPrintf("Atom structure is broken: atom_size=%llu is less than "
                                     "header_size=%d",
                                     static_cast<unsigned long long>(*atom_size),
                                     static_cast<int>(*header_size)));
  }
  if (*atom_size > limit - start) {
    return FormatStatus(
        FORMAT_FILE_FORMAT_ERROR,
        StringPrintf("Atom [%s] of %llu bytes extends beyond its container (%llu bytes left)",
                     type->c_str(), static_cast<unsigned long long>(*atom_size),
                     static_cast<unsigned long long>(limit - start)));
  }
  return FormatOk();
}

// `limit` is the end of the enclosing box (or of the stream).
std::unique_ptr<Atom> ReadAtomImpl(BinaryReader* reader, uint64_t limit, int depth) {
  const uint64_t start = reader->Tell();
  if (depth > kMaxAtomDepth) {
    LOG(ERROR) << "Failed to read atom header: boxes nested deeper than " << kMaxAtomDepth;
    return nullptr;
  }
  if (start > limit || limit - start < static_cast<uint64_t>(Atom::kMinSizeofAtomHeader)) {
    LOG(ERROR) << "Failed to read atom header: fewer than 8 bytes left";
    return nullptr;
  }
  uint64_t header_size = 0;
  uint64_t atom_size = 0;
  std::string type;
  FormatStatus header = ReadHeader(reader, start, limit, &header_size, &atom_size, &type);
  if (!header.ok()) {
    LOG(ERROR) << "Failed to read atom header: " << header.message_text();
    return nullptr;
  }
  const uint64_t expected_end = start + atom_size;  // <= limit, so no overflow

  std::unique_ptr<Atom> node = AtomRegistry::CreateAtom(header_size, atom_size - header_size, type);
  FormatStatus payload = node->ReadDataWithoutChildren(reader);
  if (!payload.ok()) {
    LOG(ERROR) << "Failed to read atom [" << type << "] payload: " << payload.message_text();
    return nullptr;
  }
  if (reader->Tell() > expected_end) {
    LOG(ERROR) << "Failed to read atom [" << type << "] payload: it runs past the box's end";
    return nullptr;
  }

  // Children are counted by the bytes they occupied, which a narrowed 64-bit
  // header would otherwise misstate.
  const uint64_t own = node->GetDataSizeWithoutChildren();
  const uint64_t room = node->data_size() > own ? node->data_size() - own : 0;
  uint64_t consumed = 0;
  while (consumed + Atom::kMinSizeofAtomHeader <= room) {
    const uint64_t child_start = reader->Tell();
    std::unique_ptr<Atom> child = ReadAtomImpl(reader, expected_end, depth + 1);
    if (child == nullptr) {
      LOG(ERROR) << "Failed to read child atoms for [" << type << "]";
      return nullptr;
    }
    consumed += reader->Tell() - child_start;
    node->AddChild(std::move(child));
  }

  if (expected_end >= reader->Tell() && expected_end - reader->Tell() == 4) {
    VLOG(1) << "Found null terminator for atom [" << type << "]";
    node->set_has_null_terminator(true);
    uint32_t terminator = 0;
    FormatStatus read = reader->ReadUInt32(&terminator);
    if (!read.ok()) {
      LOG(WARNING) << "Failed to read null terminator during atom read: " << read.message_text();
    }
  }

  if (reader->Tell() != expected_end) {
    LOG(WARNING) << "Atom [" << type << "] structure is broken: ReadAtom consumed "
                 << (reader->Tell() - start) << " bytes, but expected to consume " << atom_size;
    return nullptr;
  }
  return node;
}

}  // namespace

std::unique_ptr<Atom> ReadAtom(BinaryReader* reader) {
  return ReadAtomImpl(reader, reader->Size(), 0);
}

FormatStatus WriteAtom(const Atom& atom, BinaryWriter* writer) {
  const uint64_t total = atom.header_size() + atom.data_size();
  if (atom.header_size() == static_cast<uint64_t>(Atom::kAtomTypeSize + Atom::kSizeOf32bitSize)) {
    if (total >= kFourGiB) {
      return FormatStatus(FORMAT_FILE_FORMAT_ERROR,
                          StringPrintf("Atom (%s) of %llu bytes does not fit its 32-bit header",
                                       atom.atom_type().c_str(),
                                       static_cast<unsigned long long>(total)));
    }
    DIOPTRA_RETURN_IF_ERROR(writer->PutUInt32(static_cast<uint32_t>(total)));
    DIOPTRA_RETURN_IF_ERROR(writer->PutString(atom.atom_type()));
  } else if (atom.header_size() ==
             static_cast<uint64_t>(Atom::kAtomTypeSize + Atom::kSizeOf64bitSize)) {
    DIOPTRA_RETURN_IF_ERROR(writer->PutUInt32(Atom::kIndicateSizeIs64));
    DIOPTRA_RETURN_IF_ERROR(writer->PutString(atom.atom_type()));
    DIOPTRA_RETURN_IF_ERROR(writer->PutUInt64(total));
  } else {
    return FormatStatus(FORMAT_FILE_FORMAT_ERROR,
                        StringPrintf("Incorrect header_size of atom (%s) writing atom header",
                                     atom.atom_type().c_str()));
  }
  DIOPTRA_RETURN_IF_ERROR(atom.WriteDataWithoutChildren(writer));
  for (const auto& child : atom.children()) DIOPTRA_RETURN_IF_ERROR(WriteAtom(*child, writer));
  if (atom.has_null_terminator()) DIOPTRA_RETURN_IF_ERROR(writer->PutUInt32(0));
  return FormatOk();
}

void ReadTopLevelAtoms(BinaryReader* reader, TopLevelAtoms* out) {
  const uint64_t size = reader->Size();
  out->stream_size = size;
  while (reader->Tell() < size) {
    const uint64_t start = reader->Tell();
    std::unique_ptr<Atom> atom = ReadAtom(reader);
    if (atom == nullptr) {
      out->end = start;
      return;
    }
    out->positions.push_back(start);
    out->stored_sizes.push_back(reader->Tell() - start);
    out->atoms.push_back(std::move(atom));
  }
  out->end = reader->Tell();
}

}  // namespace dioptra
