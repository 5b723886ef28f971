// Rewriting a movie box into a copy: the movie box ahead of the media data,
// every absolute offset moved with the box that holds its byte, committed
// at the output's name when complete.
#include "atoms/modify_moov_internal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "atoms/atom_stbl.h"
#include "atoms/atom_stco.h"
#include "atoms/atom_trak.h"
#include "atoms/fragment_offsets.h"
#include "base/stringprintf.h"
#include "glog/logging.h"
#include "util/files/file_io.h"
#include "util/files/output_files.h"
#include "util/files/temp_files.h"

namespace dioptra {
namespace moov_rewrite {

namespace {

// Fragment boxes are a few kilobytes; one this large is not a real fragment.
constexpr uint64_t kMaxFragmentBoxBytes = uint64_t{64} << 20;

// Growth of the movie box only changes the layout a few times (each chunk
// table switches to 64-bit offsets at most once).
constexpr int kMaxLayoutPasses = 8;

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

}  // namespace

FormatStatus WriteRelocatedCopy(MovieFile* in, const std::string& output_url,
                                const std::function<void()>& on_placed) {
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
  NewFile temp;
  const int fd = CreateTempFileFor(output_url, &target, &temp);
  if (fd < 0) {
    const int error = errno;
    // A name too long, or a loop of links, is the output's own fault; any
    // other is its folder's.
    if (error == ENAMETOOLONG || error == ELOOP) return CannotWrite(output_url, std::strerror(error));
    std::string dir, base;
    SplitFolder(target.empty() ? output_url : target, &dir, &base);
    // The folder held from the call, removed since: nothing can be made in
    // it, which the user knows by its removal.
    struct stat folder;
    // Only looked at to name the cause.
    const bool removed = error == ENOENT && stat(dir.empty() ? "." : dir.c_str(), &folder) == 0 &&
                         S_ISDIR(folder.st_mode) && folder.st_nlink == 0;
    dir = PathsForUser(dir);
    if (removed) {
      if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      return CannotWrite(output_url,
                         StringPrintf("the output's folder %s no longer exists",
                                      dir.empty() ? "." : dir.c_str()));
    }
    return CannotWrite(output_url, StringPrintf("cannot create a file in %s: %s",
                                                dir.empty() ? "." : dir.c_str(),
                                                std::strerror(error)));
  }
  std::shared_ptr<FileByteStream> output = FileByteStream::FromDescriptor(fd);
  output->KeepWrittenIn(WrittenBlocksOf(temp));
  FormatStatus status;
  {
    BinaryWriterImpl writer(output);
    for (Atom* atom : layout.order) {
      status = WriteAtom(*atom, &writer);
      if (!status.ok()) break;
    }
  }
  if (status.ok() && !output->SyncAndClose()) {
    status = FormatStatus(FORMAT_FILE_WRITE_ERROR, output->error());
  }
  // The writer knows no name, and the user never sees the temporary one:
  // the output as given, and the stream's cause.
  if (status.code() == FORMAT_FILE_WRITE_ERROR) {
    const std::string cause = output->error().empty() ? status.message_text() : output->error();
    status = FormatStatus(FORMAT_FILE_WRITE_ERROR,
                          MessageForUser(CannotWrite(temp.path(), cause).message_text(), temp.path(),
                                         output_url));
  }
  if (status.ok()) {
    const CommitResult committed = CommitTempFile(temp, on_placed);
    if (!committed && committed.error == ENOENT && IsKnownGoneAt(temp.folder(), temp.name())) {
      // Its own file gone, not the output: where its record went unrenewed
      // (its process stopped for longer than a sweep waits), another start
      // took it for a leftover. The output's name was never written.
      struct stat there;
      // Only looked at to name what is there; never followed.
      const bool held = fstatat(temp.target_folder(), temp.target_name().c_str(), &there,
                                AT_SYMLINK_NOFOLLOW) == 0;
      status = CannotWrite(
          output_url,
          StringPrintf("the file being written was removed %s; %s",
                       TempFileLeaseLapsed(temp) ? "while the job was stopped"
                                                 : "before it could take the name",
                       held ? "the file at that name is as it was" : "nothing is at that name"));
    } else if (!committed) {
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
                          const std::string& output_url, const std::function<void()>& on_placed) {
  MovieFile in;
  DIOPTRA_RETURN_IF_ERROR(OpenMovieFile(input_url, FileByteStream::kRead, &in));
  DIOPTRA_RETURN_IF_ERROR(modifier(MovieBox(in)));
  return WriteRelocatedCopy(&in, output_url, on_placed);
}

}  // namespace moov_rewrite
}  // namespace dioptra
