// Rewriting the movie box of the engine's own unfinished output where it
// lies, with no free space left behind (ModifyMoovCompactly).
#include "atoms/modify_moov_internal.h"

#include "glog/logging.h"

namespace dioptra {
namespace moov_rewrite {

FormatStatus ModifyCompactly(const MoovModifier& modifier, const std::string& path) {
  MovieFile in;
  DIOPTRA_RETURN_IF_ERROR(OpenMovieFile(path, FileByteStream::kReadWrite, &in));
  DIOPTRA_RETURN_IF_ERROR(modifier(MovieBox(in)));
  const TopLevelAtoms& top = in.top;
  const std::vector<std::unique_ptr<Atom>>& atoms = top.atoms;
  bool media_after = in.fragmented;
  for (size_t i = in.moov_index + 1; i < atoms.size(); ++i) {
    media_after = media_after || atoms[i]->atom_type() == kMdatType;
  }
  // Media data after the movie box would have to move.
  if (media_after) return RewriteInPlace(&in, nullptr, Placement());

  const int count = static_cast<int>(atoms.size()) - in.moov_index;
  const uint64_t at = top.positions[in.moov_index];
  std::shared_ptr<StringByteStream> serialized;
  DIOPTRA_RETURN_IF_ERROR(SerializeAtoms(atoms, in.moov_index, static_cast<int>(atoms.size()), &serialized));
  std::string bytes;
  DIOPTRA_RETURN_IF_ERROR(TakeIfReadsBack(serialized, count, &bytes));
  serialized.reset();
  LOG(INFO) << "Update moov and following boxes in place after mdat";
  // No sync: nothing reads the file before its owner syncs it whole. A
  // failure (a full disk) still puts it back, so that the owner keeps what
  // it had.
  const uint64_t file_size = top.stream_size;
  UndoableWrite file(path, UndoableWrite::kMaxKeptBytes + (file_size - at));
  DIOPTRA_RETURN_IF_ERROR(CheckOpened(file, path, file_size));
  bool ok = file.Write(at, bytes);
  if (ok && at + bytes.size() < file_size) ok = file.Truncate(at + bytes.size());
  return ok ? FormatOk() : PutBack(&file, path);
}

}  // namespace moov_rewrite
}  // namespace dioptra
