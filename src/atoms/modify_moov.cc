#include "atoms/modify_moov.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <typeinfo>
#include <utility>
#include <vector>

#include "atoms/atom_reader.h"
#include "atoms/atom_stbl.h"
#include "atoms/atom_stco.h"
#include "atoms/atom_trak.h"
#include "atoms/fragment_offsets.h"
#include "util/files/output_files.h"
#include "util/files/undoable_write.h"
#include "atoms/visual_sample_entry.h"
#include "atoms/binary_stream.h"
#include "atoms/byte_stream.h"
#include "base/stringprintf.h"
#include "glog/logging.h"

namespace dioptra {
namespace {

constexpr char kMoovType[] = "moov";
constexpr char kMdatType[] = "mdat";
constexpr char kFreeType[] = "free";
constexpr char kMoofType[] = "moof";
constexpr char kMfraType[] = "mfra";
// Fragment boxes are a few kilobytes; one this large is not a real fragment.
constexpr uint64_t kMaxFragmentBoxBytes = uint64_t{64} << 20;

constexpr uint64_t kFourGiB = uint64_t{1} << 32;
// Growth of the movie box only changes the layout a few times (each chunk
// table switches to 64-bit offsets at most once).
constexpr int kMaxLayoutPasses = 8;

using ull = unsigned long long;

int GetAtomIndex(const std::vector<std::unique_ptr<Atom>>& atoms, const char* type) {
  for (size_t i = 0; i < atoms.size(); ++i) {
    if (atoms[i]->atom_type() == type) return static_cast<int>(i);
  }
  return -1;
}

// Boxes whose bytes or position other boxes refer to by absolute offset: they
// must stay where they are unless every such offset is rewritten.
bool IsMediaOrIndex(const std::string& type) {
  return type == kMdatType || type == kMoofType || type == kMfraType;
}

std::string FreeSpaceHeader(uint64_t size) {
  MemoryBinaryWriter writer;
  WriteFreeSpace(size, &writer);
  return writer.GetContents();
}

// A parsed input file: its stream and top-level boxes.
struct MovieFile {
  std::string path;
  std::shared_ptr<FileByteStream> stream;
  std::unique_ptr<BinaryReaderImpl> reader;
  TopLevelAtoms top;
  int moov_index = -1;
  int mdat_index = -1;
  // Holds movie fragments or their index.
  bool fragmented = false;
};

FormatStatus OpenMovieFile(const std::string& path, FileByteStream::Mode mode, MovieFile* in) {
  in->path = path;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    return FormatStatus(FORMAT_FILE_FORMAT_ERROR,
                        StringPrintf("Invalid video file: %s: %s", path.c_str(),
                                     std::strerror(errno)));
  }
  if (S_ISDIR(st.st_mode)) {
    return FormatStatus(FORMAT_FILE_FORMAT_ERROR,
                        StringPrintf("Invalid video file: %s: %s", path.c_str(),
                                     std::strerror(EISDIR)));
  }
  in->stream = FileByteStream::Open(path, mode);
  if (!in->stream->is_open()) {
    LOG(ERROR) << "Cannot open " << path << ": " << in->stream->error();
    return FormatStatus(FORMAT_FILE_FORMAT_ERROR, StringPrintf("Invalid video file: %s: %s",
                                                               path.c_str(),
                                                               in->stream->error().c_str()));
  }
  in->reader = std::make_unique<BinaryReaderImpl>(in->stream);
  FormatStatus read = ReadTopLevelAtoms(in->reader.get(), &in->top);
  if (!read.ok()) {
    return FormatStatus(read.code(), read.message_text() + " in " + path);
  }
  const std::vector<std::unique_ptr<Atom>>& atoms = in->top.atoms;
  in->moov_index = GetAtomIndex(atoms, kMoovType);
  in->mdat_index = GetAtomIndex(atoms, kMdatType);
  in->fragmented = GetAtomIndex(atoms, kMoofType) >= 0 || GetAtomIndex(atoms, kMfraType) >= 0;
  if (in->moov_index < 0) {
    return FormatStatus(FORMAT_FILE_FORMAT_ERROR,
                        "Invalid video file: no movie box (moov) in " + path);
  }
  if (in->mdat_index < 0) {
    return FormatStatus(FORMAT_FILE_FORMAT_ERROR,
                        "Invalid video file: no media data box (mdat) in " + path);
  }
  return FormatOk();
}

AtomMOOV* MovieBox(const MovieFile& in) {
  return static_cast<AtomMOOV*>(in.top.atoms[in.moov_index].get());
}

// Serialises boxes [first, end) into memory and checks that the bytes parse
// back into as many boxes, so that a rewrite never writes a tree it could not
// read again.
FormatStatus SerializeAtoms(const std::vector<std::unique_ptr<Atom>>& atoms, int first, int end,
                            std::string* bytes) {
  MemoryBinaryWriter writer;
  for (int i = first; i < end; ++i) {
    if (atoms[i]->atom_type() == kMdatType) {
      return FormatStatus(FORMAT_FILE_FORMAT_ERROR, "Should not copy mdat");
    }
    DIOPTRA_RETURN_IF_ERROR(WriteAtom(*atoms[i], &writer));
  }
  *bytes = writer.GetContents();
  MemoryBinaryReader reader(*bytes);
  TopLevelAtoms parsed;
  FormatStatus status = ReadTopLevelAtoms(&reader, &parsed);
  if (!status.ok() || static_cast<int>(parsed.atoms.size()) != end - first) {
    return FormatStatus(FORMAT_UNEXPECTED_ERROR, "Invalid number of atoms to write");
  }
  return FormatOk();
}

// One write of an in-place rewrite.
struct Patch {
  uint64_t offset;
  std::string bytes;
};

// Applies the patches to the file at `path`, `file_size` bytes long, and
// forces them to the device: all of them, or none, the file then byte for
// byte as it was. What lies past the old end is written and synced before
// any byte inside the file is overwritten, so that a full disk (the likely
// failure) fails the rewrite before the file was touched and is undone by
// cutting the file back; a later failure puts back the overwritten bytes
// too.
FormatStatus ApplyPatches(const std::string& path, uint64_t file_size,
                          const std::vector<Patch>& patches) {
  UndoableWrite file(path);
  if (!file.ok()) {
    return FormatStatus(FORMAT_FILE_WRITE_ERROR,
                        StringPrintf("BinaryWriterImpl error in Open: %s: %s", path.c_str(),
                                     file.error().c_str()));
  }
  if (file.original_size() != file_size) {
    return FormatStatus(FORMAT_FILE_WRITE_ERROR,
                        "The file changed while its movie box was rewritten: " + path);
  }
  // Each patch split at the old end: the part past it, the part inside.
  std::vector<Patch> appended;
  std::vector<Patch> overwritten;
  for (const Patch& patch : patches) {
    const uint64_t inside =
        patch.offset >= file_size
            ? 0
            : std::min<uint64_t>(patch.bytes.size(), file_size - patch.offset);
    if (inside > 0) overwritten.push_back(Patch{patch.offset, patch.bytes.substr(0, inside)});
    if (inside < patch.bytes.size()) {
      appended.push_back(Patch{patch.offset + inside, patch.bytes.substr(inside)});
    }
  }
  bool ok = true;
  for (const Patch& patch : appended) ok = ok && file.Write(patch.offset, patch.bytes);
  if (!appended.empty() && !overwritten.empty()) ok = ok && file.Sync();
  for (const Patch& patch : overwritten) ok = ok && file.Write(patch.offset, patch.bytes);
  if (ok && file.Sync()) return FormatOk();
  const std::string cause = file.error();
  const std::string failed = file.Restore();
  if (!failed.empty()) {
    LOG(ERROR) << "Cannot put " << path << " back as it was before the failed rewrite: "
               << failed;
  }
  return FormatStatus(FORMAT_FILE_WRITE_ERROR,
                      StringPrintf("BinaryWriterImpl error in PutData: %s: %s", path.c_str(),
                                   cause.c_str()));
}

FormatStatus WriteRelocatedCopy(MovieFile* in, const std::string& output_url);

FormatStatus ModifyInPlace(const MoovModifier& modifier, const std::string& path) {
  MovieFile in;
  DIOPTRA_RETURN_IF_ERROR(OpenMovieFile(path, FileByteStream::kReadWrite, &in));
  TopLevelAtoms& top = in.top;
  std::vector<std::unique_ptr<Atom>>& atoms = top.atoms;
  const int moov_index = in.moov_index;

  const uint64_t file_size = in.reader->Size();
  const uint64_t moov_position = top.positions[moov_index];
  const uint64_t old_size = top.stored_sizes[moov_index];
  const uint64_t boxes_end = top.positions.back() + top.stored_sizes.back();

  DIOPTRA_RETURN_IF_ERROR(modifier(MovieBox(in)));

  const int count = static_cast<int>(atoms.size());
  bool media_after = false;
  for (int i = moov_index + 1; i < count; ++i) {
    if (IsMediaOrIndex(atoms[i]->atom_type())) media_after = true;
  }
  std::vector<Patch> patches;
  if (in.mdat_index < moov_index && !media_after) {
    LOG(INFO) << "Update moov and following boxes in place after mdat";
    Patch rewrite{moov_position, std::string()};
    DIOPTRA_RETURN_IF_ERROR(SerializeAtoms(atoms, moov_index, count, &rewrite.bytes));
    // Measured on the bytes themselves, against the bytes they replace.
    const int64_t growth = static_cast<int64_t>(rewrite.bytes.size()) -
                           static_cast<int64_t>(boxes_end - moov_position);
    const uint64_t after = moov_position + rewrite.bytes.size();
    patches.push_back(std::move(rewrite));
    if (growth < 0) {
      LOG(INFO) << "Moov size is " << -growth << " bytes smaller";
      patches.push_back(
          Patch{after, FreeSpaceHeader(std::max<uint64_t>(static_cast<uint64_t>(-growth), 8))});
    }
  } else {
    uint64_t free_size = 0;
    if (moov_index + 1 < count && atoms[moov_index + 1]->atom_type() == kFreeType) {
      free_size = top.stored_sizes[moov_index + 1];
    }
    const int64_t room = static_cast<int64_t>(free_size);
    Patch rewrite{moov_position, std::string()};
    DIOPTRA_RETURN_IF_ERROR(SerializeAtoms(atoms, moov_index, moov_index + 1, &rewrite.bytes));
    const int64_t growth =
        static_cast<int64_t>(rewrite.bytes.size()) - static_cast<int64_t>(old_size);
    if (growth == room) {
      LOG(INFO) << "Update moov in place";
      patches.push_back(std::move(rewrite));
    } else if (growth + 8 > room && in.fragmented) {
      // Readers need the movie box ahead of the fragments and the index at
      // the end, so it cannot be appended: every fragment moves instead,
      // through a complete copy that replaces the file only when finished.
      // Like every output written anew, the copy takes this name only:
      // other hard links keep the file as it was, so nothing is lost.
      LOG(INFO) << "Rewrite the fragmented file through a copy: the movie box grows by "
                << growth << " bytes";
      return WriteRelocatedCopy(&in, path);
    } else if (growth + 8 > room) {
      LOG(INFO) << "Move moov to the end:  " << file_size;
      // A last box stored with size 0 runs to the end of the file and would
      // swallow the appended movie box.
      uint32_t last_size32 = 1;
      std::unique_ptr<BinaryReader> peek = in.reader->Clone();
      if (!peek->Seek(top.positions.back()).ok() || !peek->ReadUInt32(&last_size32).ok() ||
          last_size32 == 0) {
        return FormatStatus(FORMAT_FILE_FORMAT_ERROR,
                            "The last box of the file runs to its end; the movie box cannot be "
                            "appended after it");
      }
      // Zero padding after the last box is overwritten rather than left
      // between two boxes.
      rewrite.offset = boxes_end;
      patches.push_back(std::move(rewrite));
      patches.push_back(Patch{moov_position, FreeSpaceHeader(old_size)});
    } else {
      LOG(INFO) << "Update moov and add free";
      const uint64_t after = moov_position + rewrite.bytes.size();
      patches.push_back(std::move(rewrite));
      patches.push_back(Patch{after, FreeSpaceHeader(static_cast<uint64_t>(room - growth))});
    }
  }
  // The rewrite writes through a descriptor of its own: the reader's stream
  // is not written, so it holds no bytes still to be flushed.
  return ApplyPatches(path, file_size, patches);
}

// Old and new offsets of every top-level box when the movie box moves to
// just before the first box of media data.
struct Layout {
  std::vector<Atom*> order;
  std::vector<uint64_t> new_positions;  // by index into `order`
};

Layout PlanLayout(const std::vector<std::unique_ptr<Atom>>& atoms, int moov_index,
                  int first_media_index) {
  Layout layout;
  for (int i = 0; i < static_cast<int>(atoms.size()); ++i) {
    if (moov_index > first_media_index && i == first_media_index) {
      layout.order.push_back(atoms[moov_index].get());
    }
    if (moov_index > first_media_index && i == moov_index) continue;
    layout.order.push_back(atoms[i].get());
  }
  uint64_t position = 0;
  for (Atom* atom : layout.order) {
    layout.new_positions.push_back(position);
    position += atom->total_size();
  }
  return layout;
}

// How far each original box moves in the new layout.
std::vector<int64_t> BoxShifts(const std::vector<std::unique_ptr<Atom>>& atoms,
                               const TopLevelAtoms& top, const Layout& layout) {
  std::vector<int64_t> shifts(atoms.size(), 0);
  for (size_t i = 0; i < atoms.size(); ++i) {
    for (size_t j = 0; j < layout.order.size(); ++j) {
      if (layout.order[j] == atoms[i].get()) {
        shifts[i] = static_cast<int64_t>(layout.new_positions[j]) -
                    static_cast<int64_t>(top.positions[i]);
        break;
      }
    }
  }
  return shifts;
}

FormatStatus CollectChunkTables(AtomMOOV* moov, std::vector<AtomSTCO*>* tables) {
  for (AtomTRAK* track : moov->tracks()) {
    AtomSTBL* stbl = track->atom_stbl();
    if (stbl == nullptr) {
      return FormatStatus(FORMAT_FILE_FORMAT_ERROR, "track does not contain stbl atom");
    }
    AtomSTCO* stco = FindChild<AtomSTCO>(*stbl);
    if (stco == nullptr) {
      return FormatStatus(FORMAT_FILE_FORMAT_ERROR, "track does not contain stco atom");
    }
    tables->push_back(stco);
  }
  return FormatOk();
}

// A raw box whose payload was loaded and edited; written from memory.
class AtomBytes : public Atom {
 public:
  AtomBytes(uint64_t header_size, std::string payload, const std::string& type)
      : Atom(header_size, payload.size(), type), payload_(std::move(payload)) {}

  FormatStatus WriteDataWithoutChildren(BinaryWriter* writer) const override {
    return writer->PutString(payload_);
  }
  uint64_t GetDataSizeWithoutChildren() const override { return payload_.size(); }

 private:
  std::string payload_;
};

// Writes the input's boxes, with the movie box ahead of the media data and
// every absolute offset that moves rewritten (chunk tables, fragment base
// offsets, the fragment index), to a temporary file for `output_url`, and
// commits it there (synced, renamed or copied over; see temp_files.h).
FormatStatus WriteRelocatedCopy(MovieFile* in, const std::string& output_url) {
  const TopLevelAtoms& top = in->top;
  const std::vector<std::unique_ptr<Atom>>& atoms = top.atoms;
  const int moov_index = in->moov_index;
  AtomMOOV* moov = MovieBox(*in);
  int first_media = -1;
  for (int i = 0; i < static_cast<int>(atoms.size()); ++i) {
    const std::string& type = atoms[i]->atom_type();
    if (type == kMoofType && i < moov_index) {
      return FormatStatus(FORMAT_FILE_FORMAT_ERROR,
                          "Movie fragments before the movie box are not supported: " + in->path);
    }
    if (first_media < 0 && (type == kMdatType || type == kMoofType)) first_media = i;
  }

  Layout layout = PlanLayout(atoms, moov_index, first_media);
  std::vector<int64_t> shifts = BoxShifts(atoms, top, layout);
  // A byte of the old file moves with the box that holds it; offsets past
  // the last box move with the last box.
  const OffsetRelocation relocate = [&top, &shifts](uint64_t offset) {
    auto it = std::upper_bound(top.positions.begin(), top.positions.end(), offset);
    const size_t box = it == top.positions.begin()
                           ? 0
                           : static_cast<size_t>(it - top.positions.begin()) - 1;
    return offset + static_cast<uint64_t>(shifts[box]);
  };
  const bool moves = std::any_of(shifts.begin(), shifts.end(), [](int64_t s) { return s != 0; });
  if (moves) {
    // The shifts depend on the movie box's size, which grows when a chunk
    // table switches to 64-bit offsets: repeat until the layout is stable.
    std::vector<AtomSTCO*> tables;
    DIOPTRA_RETURN_IF_ERROR(CollectChunkTables(moov, &tables));
    for (int pass = 0;; ++pass) {
      if (pass == kMaxLayoutPasses) {
        return FormatStatus(FORMAT_UNEXPECTED_ERROR, "Chunk offsets did not settle");
      }
      LOG(INFO) << "Adjusting STCO offsets by " << shifts[in->mdat_index] << " bytes";
      for (AtomSTCO* stco : tables) stco->RelocateChunkOffsets(relocate);
      layout = PlanLayout(atoms, moov_index, first_media);
      std::vector<int64_t> next = BoxShifts(atoms, top, layout);
      if (next == shifts) break;
      shifts = std::move(next);
    }
  }

  // Fragment boxes are small: the ones holding offsets that move are loaded,
  // edited and written from memory.
  std::vector<std::unique_ptr<Atom>> edited;
  if (moves && in->fragmented) {
    for (size_t i = 0; i < atoms.size(); ++i) {
      const std::string& type = atoms[i]->atom_type();
      if (type != kMoofType && type != kMfraType) continue;
      const uint64_t size = top.stored_sizes[i];
      if (size > kMaxFragmentBoxBytes || size != atoms[i]->total_size()) {
        return FormatStatus(
            FORMAT_FILE_FORMAT_ERROR,
            StringPrintf("The %s box at offset %llu of %s cannot be rewritten (%llu bytes)",
                         type.c_str(), static_cast<ull>(top.positions[i]), in->path.c_str(),
                         static_cast<ull>(size)));
      }
      std::unique_ptr<BinaryReader> from = in->reader->Clone();
      std::string bytes;
      DIOPTRA_RETURN_IF_ERROR(from->Seek(top.positions[i]));
      DIOPTRA_RETURN_IF_ERROR(from->ReadString(&bytes, size));
      bool changed = false;
      FormatStatus relocated = RelocateFragmentOffsets(relocate, &bytes, &changed);
      if (!relocated.ok()) {
        return FormatStatus(relocated.code(),
                            StringPrintf("%s (the %s box at offset %llu of %s)",
                                         relocated.message_text().c_str(), type.c_str(),
                                         static_cast<ull>(top.positions[i]), in->path.c_str()));
      }
      if (!changed) continue;
      const uint64_t header = atoms[i]->header_size();
      edited.push_back(std::make_unique<AtomBytes>(header, bytes.substr(header), type));
      std::replace(layout.order.begin(), layout.order.end(), atoms[i].get(), edited.back().get());
    }
  }

  // Write a temporary file and commit it at the output's name, so a failure
  // never leaves a partial output or destroys an existing one.
  std::string target;
  std::string temp;
  const int fd = CreateTempFileFor(output_url, &target, &temp);
  if (fd < 0) {
    const int error = errno;
    std::string dir, base;
    SplitFolder(target.empty() ? output_url : target, &dir, &base);
    return FormatStatus(FORMAT_FILE_WRITE_ERROR,
                        StringPrintf("BinaryWriterImpl error in Open: cannot create a file in "
                                     "%s: %s",
                                     dir.empty() ? "." : dir.c_str(), std::strerror(error)));
  }
  std::shared_ptr<FileByteStream> output = FileByteStream::FromDescriptor(fd);
  FormatStatus status;
  {
    BinaryWriterImpl writer(output);
    for (Atom* atom : layout.order) {
      status = WriteAtom(*atom, &writer);
      if (!status.ok()) break;
    }
  }
  if (status.ok() && !output->SyncAndClose()) {
    status = FormatStatus(FORMAT_FILE_WRITE_ERROR,
                          StringPrintf("BinaryWriterImpl error in PutData: %s",
                                       output->error().c_str()));
  }
  // The stream knows no name, and the user never sees the temporary one.
  if (status.code() == FORMAT_FILE_WRITE_ERROR) {
    static const std::string kPutData = "BinaryWriterImpl error in PutData: ";
    std::string text = status.message_text();
    if (text.rfind(kPutData, 0) == 0) {
      text.insert(kPutData.size(), temp + ": ");
      status = FormatStatus(FORMAT_FILE_WRITE_ERROR,
                            WithTempFileNamedForUser(text, temp, output_url));
    }
  }
  if (status.ok()) {
    const CommitResult committed = CommitTempFile(temp, target);
    if (!committed) {
      status = FormatStatus(FORMAT_FILE_WRITE_ERROR,
                            StringPrintf("Cannot move the rewritten file to %s: %s",
                                         output_url.c_str(), committed.reason.c_str()));
    }
  }
  if (!status.ok()) {
    output->Close();
    DiscardTempFile(temp);
  }
  return status;
}

FormatStatus ModifyToCopy(const MoovModifier& modifier, const std::string& input_url,
                          const std::string& output_url) {
  MovieFile in;
  DIOPTRA_RETURN_IF_ERROR(OpenMovieFile(input_url, FileByteStream::kRead, &in));
  DIOPTRA_RETURN_IF_ERROR(modifier(MovieBox(in)));
  return WriteRelocatedCopy(&in, output_url);
}

// True when both paths name one existing file (same device and inode).
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa;
  struct stat sb;
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

FormatStatus WriteFreeSpace(uint64_t size, BinaryWriter* writer) {
  if (size >= kFourGiB) {
    DIOPTRA_RETURN_IF_ERROR(writer->PutUInt32(Atom::kIndicateSizeIs64));
    DIOPTRA_RETURN_IF_ERROR(writer->PutString(kFreeType));
    return writer->PutUInt64(size);
  }
  DIOPTRA_RETURN_IF_ERROR(writer->PutUInt32(static_cast<uint32_t>(size)));
  return writer->PutString(kFreeType);
}

FormatStatus InjectSphericalMetadataToMoov(StereoMode mode, std::unique_ptr<AtomSV3D> sv3d,
                                           std::unique_ptr<AtomUUID> uuid, AtomMOOV* moov) {
  AtomTRAK* track = moov->GetFirstVideoTrack();
  if (track == nullptr) {
    return FormatStatus(FORMAT_FILE_FORMAT_ERROR,
                        "File has no video track during spherical injection");
  }
  if (uuid != nullptr) {
    DeleteChildren<AtomUUID>(track);
    track->AddChild(std::move(uuid));
  }
  if (sv3d != nullptr) {
    VisualSampleEntry* entry = track->visual_sample_entry();
    if (entry == nullptr) {
      return FormatStatus(FORMAT_FILE_FORMAT_ERROR, "Track has no visual sample entry");
    }
    auto st3d = std::make_unique<AtomST3D>();
    st3d->stereo_mode = mode;
    st3d->Update();
    DeleteChildren<AtomST3D>(entry);
    DeleteChildren<AtomSV3D>(entry);
    entry->AddChild(std::move(st3d));
    entry->AddChild(std::move(sv3d));
  }
  return FormatOk();
}

FormatStatus InjectProjectionMetadataToMoov(StereoMode mode, const std::string& sv3d_bytes,
                                            AtomMOOV* moov) {
  MemoryBinaryReader reader(sv3d_bytes);
  std::unique_ptr<Atom> box = ReadAtom(&reader);
  if (box == nullptr || dynamic_cast<AtomSV3D*>(box.get()) == nullptr) {
    return FormatStatus(FORMAT_FILE_FORMAT_ERROR, "Cannot parse the Sv3d Atom");
  }
  std::unique_ptr<AtomSV3D> sv3d(static_cast<AtomSV3D*>(box.release()));
  return InjectSphericalMetadataToMoov(mode, std::move(sv3d), nullptr, moov);
}

FormatStatus CheckVideoFile(const std::string& path) {
  MovieFile in;
  DIOPTRA_RETURN_IF_ERROR(OpenMovieFile(path, FileByteStream::kRead, &in));
  if (MovieBox(in)->GetFirstVideoTrack() == nullptr) {
    return FormatStatus(FORMAT_FILE_FORMAT_ERROR, "File has no video track: " + path);
  }
  return FormatOk();
}

FormatStatus ModifyMoov(const MoovModifier& modifier, const std::string& input_url,
                        const std::string& output_url) {
  if (!modifier || input_url.empty() || output_url.empty()) {
    return FormatStatus(FORMAT_UNEXPECTED_ERROR,
                        "Must provide non-null modifier and non-empty input and output urls.");
  }
  if (input_url == output_url || SameFile(input_url, output_url)) {
    return ModifyInPlace(modifier, input_url);
  }
  return ModifyToCopy(modifier, input_url, output_url);
}

}  // namespace dioptra
