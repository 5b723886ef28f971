/*
 * Entry points for rewriting a movie box, with the edits that put spherical metadata into it.
 * ModifyMoov checks its arguments and chooses between rewriting in place and writing a copy; the
 * file work itself is done by the moov_rewrite functions. The injection functions act only on the
 * box tree in memory, so they suit the body of a modifier.
 */
#include "atoms/modify_moov.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "atoms/atom_reader.h"
#include "atoms/atom_trak.h"
#include "atoms/modify_moov_internal.h"
#include "atoms/visual_sample_entry.h"
#include "util/files/output_files.h"
#include "util/files/same_file.h"

namespace dioptra {

FormatStatus WriteFreeSpace(uint64_t size, BinaryWriter* writer) {
  // `size` counts the header too. The long form puts a marker in the 32-bit size field and the
  // real size after the type, making a 16-byte header instead of 8.
  if (size >= moov_rewrite::kFourGiB) {
    DIOPTRA_RETURN_IF_ERROR(writer->PutUInt32(Atom::kIndicateSizeIs64));
    DIOPTRA_RETURN_IF_ERROR(writer->PutString(moov_rewrite::kFreeType));
    return writer->PutUInt64(size);
  }
  DIOPTRA_RETURN_IF_ERROR(writer->PutUInt32(static_cast<uint32_t>(size)));
  return writer->PutString(moov_rewrite::kFreeType);
}

FormatStatus InjectSphericalMetadataToMoov(StereoMode mode, std::unique_ptr<AtomSV3D> sv3d,
                                           std::unique_ptr<AtomUUID> uuid, AtomMOOV* moov) {
  AtomTRAK* track = moov->GetFirstVideoTrack();
  if (track == nullptr) {
    return FormatStatus(FORMAT_FILE_FORMAT_ERROR,
                        "File has no video track during spherical injection");
  }
  if (uuid != nullptr) {
    // Old boxes are deleted before the new one is added; the other order would delete the new one
    // as well.
    DeleteChildren<AtomUUID>(track);
    track->AddChild(std::move(uuid));
  }
  if (sv3d != nullptr) {
    VisualSampleEntry* entry = track->visual_sample_entry();
    // This can fail after the uuid box has already been replaced, so a tree is not necessarily
    // unchanged when an error is returned.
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
  // Unparsable bytes and a box of another type give the same error.
  if (box == nullptr || dynamic_cast<AtomSV3D*>(box.get()) == nullptr) {
    return FormatStatus(FORMAT_FILE_FORMAT_ERROR, "Cannot parse the Sv3d Atom");
  }
  // The dynamic_cast above proved the type, so the static_cast is sound; release() passes the
  // single ownership on to the new pointer.
  std::unique_ptr<AtomSV3D> sv3d(static_cast<AtomSV3D*>(box.release()));
  return InjectSphericalMetadataToMoov(mode, std::move(sv3d), nullptr, moov);
}

FormatStatus CheckVideoFile(const std::string& path) {
  moov_rewrite::MovieFile in;
  DIOPTRA_RETURN_IF_ERROR(moov_rewrite::OpenMovieFile(path, FileByteStream::kRead, &in));
  if (moov_rewrite::MovieBox(in)->GetFirstVideoTrack() == nullptr) {
    return FormatStatus(FORMAT_FILE_FORMAT_ERROR, "File has no video track: " + path);
  }
  return FormatOk();
}

FormatStatus ModifyMoov(const MoovModifier& modifier, const std::string& input_url,
                        const std::string& output_url, const std::function<void()>& on_placed) {
  if (!modifier || input_url.empty() || output_url.empty()) {
    return FormatStatus(FORMAT_UNEXPECTED_ERROR,
                        "Must provide non-null modifier and non-empty input and output urls.");
  }
  // One file under two spellings must not take the copy path, so the names are compared by
  // IsOneName rather than as strings.
  if (IsOneName(input_url, output_url)) {
    // The file the name leads to, resolved once here as every output is:
    // the user's own link followed, another user's refused. Messages name
    // the file as the caller did.
    std::string file;
    std::string refusal;
    if (!ResolveOutput(input_url, &file, &refusal)) {
      // An empty refusal means a system call failed, and errno then holds the reason.
      return moov_rewrite::CannotWrite(output_url, refusal.empty() ? std::strerror(errno) : refusal);
    }
    FormatStatus status = moov_rewrite::ModifyInPlace(modifier, file, nullptr, on_placed);
    if (status.ok() || file == input_url) return status;
    std::string text = status.message_text();
    // Puts the caller's name back wherever the resolved one appears. The search resumes after the
    // inserted text: with file "a.mp4" and input "./a.mp4", searching again from `at` would find
    // the name inside its own replacement and never end.
    for (size_t at = text.find(file); at != std::string::npos;
         at = text.find(file, at + input_url.size())) {
      text.replace(at, file.size(), input_url);
    }
    // A status has no way to change its message, so a new one is built with the same code.
    return FormatStatus(status.code(), text);
  }
  return moov_rewrite::ModifyToCopy(modifier, input_url, output_url, on_placed);
}

FormatStatus ModifyMoovInPlaceWatched(const MoovModifier& modifier, const std::string& path,
                                      const UndoableWrite::StepObserver& watch) {
  if (!modifier || path.empty()) {
    return FormatStatus(FORMAT_UNEXPECTED_ERROR,
                        "Must provide non-null modifier and non-empty input and output urls.");
  }
  // The path goes on as given, without ModifyMoov's ResolveOutput step, and no placement callback
  // is passed.
  return moov_rewrite::ModifyInPlace(modifier, path, &watch);
}

// The caller chooses this mode knowingly: nothing here checks that the file is still unread by
// others, and the path is passed on unresolved.
FormatStatus ModifyMoovCompactly(const MoovModifier& modifier, const std::string& path) {
  if (!modifier || path.empty()) {
    return FormatStatus(FORMAT_UNEXPECTED_ERROR,
                        "Must provide non-null modifier and non-empty input and output urls.");
  }
  return moov_rewrite::ModifyCompactly(modifier, path);
}

}  // namespace dioptra
