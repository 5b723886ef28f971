// Rewrites the movie box of an MP4 or MOV file in place or into a copy,
// leaving the media data untouched: the file's top-level boxes are read into
// box trees, a caller's modifier edits the movie box in memory, and the
// result is written back.
//
//   FormatStatus s = dioptra::ModifyMoov(
//       [](dioptra::AtomMOOV* moov) { ...edit...; return dioptra::FormatOk(); },
//       "in.mp4", "out.mp4");
//
// In-place mode (both paths name the same file, also through links or other
// spellings) never moves the media data and costs the same whatever its size:
// the new movie box is written into free space the file holds (boxes freed by
// an earlier rewrite) or appended after the last box, and forced to the
// device; then the old one is turned into a free box (a 4-byte change), so
// that a crash at any moment leaves one whole movie box for readers to use,
// and free space after the last box in use is cut off, so that a file grows
// by at most two movie boxes however often it is rewritten. The box keeps
// padding of its own, a free box inside it, whose size makes it fill free
// space a few bytes larger or smaller than the rest of it; a box appended
// after free space larger than itself moves into that space at once. A
// fragmented file cannot have its movie box appended (readers need it ahead
// of the fragments): it is rewritten through a copy that replaces it when
// complete. Copy mode streams the file into a temporary file beside the
// output, puts the movie box before the media data, moves every absolute
// offset with the box that holds its byte (chunk offsets, switching tables
// to 64-bit offsets when needed; fragment base data offsets; the fragment
// index) and renames the result into place. Media data on both sides of the
// movie box is fine.
// Bytes after the last whole box that hold no sample (what a power cut
// leaves of an append) are passed over with a warning: a copy leaves them
// out, a rewrite in place covers them with a free box.
// A failure leaves the input unchanged and no partial output; an existing
// output is replaced only on success, and a temporary file never outlives
// the process.
#ifndef ATOMS_MODIFY_MOOV_H_
#define ATOMS_MODIFY_MOOV_H_

#include <cstdint>
#include <functional>
#include <string>

#include "atoms/atom_moov.h"
#include "atoms/atom_st3d.h"
#include "atoms/atom_sv3d.h"
#include "atoms/atom_uuid.h"
#include "atoms/binary_stream.h"
#include "atoms/format_status.h"
#include "util/files/undoable_write.h"

namespace dioptra {

// Bytes of padding (a free box, its last child) that a movie box rewritten
// in place by ModifyMoov keeps, so that the next rewrite's box, a little
// larger or smaller, fits the space this one leaves.
constexpr uint64_t kMovieBoxReserve = 256;

// Edits the movie box; it must keep sizes current through the tree
// operations.
using MoovModifier = std::function<FormatStatus(AtomMOOV* moov)>;

// Calls `modifier` once on the file's first movie box (unless an earlier
// check fails) and writes the result. Errors: code 1 for empty arguments,
// code 3 "Cannot read video file: <path>: <cause>" for a file that cannot be
// opened (missing, a folder, unreadable), code 2 "Invalid video file: ..."
// naming the path and the cause (no movie or media-data box), code 2 "Unreadable box at offset N
// of M bytes in <path>" when bytes after the last whole box hold samples (a
// file cut short) or the whole boxes make no movie, the modifier's own
// status, code 2 for layouts that cannot be rewritten safely, codes 4 and 5
// for stream failures. `on_placed`, where given, runs the moment the output
// holds a new file (CommitTempFile): always for a copy, for a rewrite in
// place only where it goes through one.
FormatStatus ModifyMoov(const MoovModifier& modifier, const std::string& input_url,
                        const std::string& output_url,
                        const std::function<void()>& on_placed = {});

// How a file rewritten in place is treated.
enum class InPlaceRewrite {
  // A user's file: a crash at any moment leaves a whole movie box that
  // plays (ModifyMoov).
  kCrashSafe,
  // A file nothing reads before it is complete, the engine's own unfinished
  // output: rewritten where it lies with no free space left behind, lost to
  // a crash but put back after a failure (ModifyMoovCompactly).
  kCompact,
};

// Rewrites the movie box of a file that nothing reads before it is complete
// (an output the engine is still making, synced whole before it is placed)
// where it lies, leaving no free space behind: the movie box and the boxes
// after it are written over the old ones, unsynced, and the file is cut at
// their end. Not crash-safe: a crash in it leaves the file unusable; a
// failure puts it back as it was. A file with media data after its movie
// box, or a fragmented one, is rewritten as ModifyMoov rewrites in place.
// Errors as ModifyMoov.
FormatStatus ModifyMoovCompactly(const MoovModifier& modifier, const std::string& path);

// ModifyMoov of `path` in place, with every write, sync and cut shown to
// `watch` as it reaches the file: tests replay them to see what a crash at
// each moment leaves.
FormatStatus ModifyMoovInPlaceWatched(const MoovModifier& modifier, const std::string& path,
                                      const UndoableWrite::StepObserver& watch);

// The reason why `path` cannot take spherical metadata, with the same
// messages as ModifyMoov's reading, or "File has no video track: <path>";
// OK when it can.
FormatStatus CheckVideoFile(const std::string& path);

// Writes the header of a free box covering `size` bytes (at least 8) at the
// writer's position: the 64-bit form when `size` does not fit 32 bits. The
// bytes it covers are left as they are.
FormatStatus WriteFreeSpace(uint64_t size, BinaryWriter* writer);

// Writes spherical metadata into the first video track of `moov`. With a
// `uuid` box, every user-type box of the track is replaced by it (appended
// last). With an `sv3d` box, every st3d and sv3d box of the track's visual
// sample entry is replaced by a new st3d of `mode` followed by `sv3d`, after
// the entry's other children. Code 2 "File has no video track during
// spherical injection" or "Track has no visual sample entry".
FormatStatus InjectSphericalMetadataToMoov(StereoMode mode, std::unique_ptr<AtomSV3D> sv3d,
                                           std::unique_ptr<AtomUUID> uuid, AtomMOOV* moov);

// InjectSphericalMetadataToMoov with the sv3d box parsed from `sv3d_bytes`;
// code 2 "Cannot parse the Sv3d Atom" when they hold no sv3d box.
FormatStatus InjectProjectionMetadataToMoov(StereoMode mode, const std::string& sv3d_bytes,
                                            AtomMOOV* moov);

}  // namespace dioptra

#endif  // ATOMS_MODIFY_MOOV_H_
