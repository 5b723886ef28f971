// What the files that rewrite a movie box (modify_moov.h) share: the parsed
// input, the plan of a rewrite in place, and the steps each file takes.
// Private to this library.
#ifndef ATOMS_MODIFY_MOOV_INTERNAL_H_
#define ATOMS_MODIFY_MOOV_INTERNAL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/types/optional.h"
#include "atoms/atom.h"
#include "atoms/atom_moov.h"
#include "atoms/atom_reader.h"
#include "atoms/binary_stream.h"
#include "atoms/byte_stream.h"
#include "atoms/format_status.h"
#include "atoms/modify_moov.h"
#include "util/files/undoable_write.h"

namespace dioptra {
namespace moov_rewrite {

constexpr char kMoovType[] = "moov";
constexpr char kMdatType[] = "mdat";
constexpr char kFreeType[] = "free";
constexpr char kMoofType[] = "moof";
constexpr char kMfraType[] = "mfra";

constexpr uint64_t kFourGiB = uint64_t{1} << 32;

using ull = unsigned long long;

// A parsed input file: its stream and top-level boxes.
struct MovieFile {
  std::string path;
  // The file the reader opened, as its descriptor shows it: what a rewrite
  // in place may write, whatever the name holds by then.
  dev_t device = 0;
  ino_t inode = 0;
  std::shared_ptr<FileByteStream> stream;
  std::unique_ptr<BinaryReaderImpl> reader;
  TopLevelAtoms top;
  int moov_index = -1;
  int mdat_index = -1;
  // Holds movie fragments or their index.
  bool fragmented = false;
};

// The bytes of a 32-bit size field.
std::string U32Bytes(uint32_t value);

// The header of a free box of `size` bytes (WriteFreeSpace).
std::string FreeSpaceHeader(uint64_t size);

// Calls `range` with the place of every chunk of samples of every track;
// false, with the reason in `why`, when a track's sample tables cannot be
// read (the chunks before the fault have then been visited).
bool ForEachSampleRange(AtomMOOV& moov,
                        const std::function<void(uint64_t offset, uint64_t length)>& range,
                        std::string* why);

// A file that cannot be opened or read is a read error naming the file and
// the cause; one that is read but holds no movie is a format error.
FormatStatus CannotRead(const std::string& path, const std::string& cause);

// A file that cannot be written (made, rewritten, or written whole): a
// write error naming the file as the user gave it and the cause.
FormatStatus CannotWrite(const std::string& path, const std::string& cause);

// Opens and parses `path` for reading or for a rewrite; errors as
// ModifyMoov's reading.
FormatStatus OpenMovieFile(const std::string& path, FileByteStream::Mode mode, MovieFile* in);

// The movie box of an opened file.
AtomMOOV* MovieBox(const MovieFile& in);

// Serialises boxes [first, end) into memory, held once, at their size.
FormatStatus SerializeAtoms(const std::vector<std::unique_ptr<Atom>>& atoms, int first, int end,
                            std::shared_ptr<StringByteStream>* bytes);

// Hands over serialised boxes once they parse back into `count` boxes, so
// that a rewrite never writes a tree it could not read again. The tree they
// were written from may be gone meanwhile, so that only one is held at a
// time.
FormatStatus TakeIfReadsBack(const std::shared_ptr<StringByteStream>& bytes, int count,
                             std::string* out);

// Whether a top-level box of this type holds nothing a reader needs.
bool IsFreeSpace(const Atom& atom);

// A rewrite in place in steps, each forced to the device before the next,
// so that a crash at any moment leaves a file whose first movie box is whole
// (the old one until the new one is on the device, the new one after) and
// whose boxes follow each other by their sizes:
// 1. bytes after the last whole box (what a power cut left of an earlier
//    append) become a free box, and a last box that runs to the end of the
//    file gets its size written out, so that neither reaches into what is
//    appended;
// 2. the new movie box goes into free space the file already holds (a slot,
//    see below) or is appended;
// 3. every old movie box becomes free space, the first one last;
// 4. free space after the last box in use is cut off (where the file system
//    refuses that, it stays: the file plays either way).
// The new box is never written over a box in use, and the old bytes it
// overwrites are free space, so the file grows by at most two movie boxes
// however often it is rewritten: the boxes freed by one rewrite take the
// next one's box.
//
// A slot is a run of free boxes followed by a box in use, with no sample in
// it, that the new box fills exactly or with room for a free box after it.
// A user's movie box carries padding of its own, a free box as its last
// child (free space may stand in any box): its size makes the box fill a
// slot a few bytes larger or smaller than the rest of it, where no free box
// could cover the difference, and the reserve it keeps lets the next
// rewrite's box, a few bytes larger, fit the slot this one leaves.
// It is taken in three synced steps, so that every state between them reads
// as whole boxes: the first free box's size grows over the whole run; the
// new box's body and the free box after it are written inside that free
// box; its 8-byte header then turns the free box into the movie box (a
// header torn in two reads as a free box of the new size, or as a movie box
// that ends in the free one).
struct Slot {
  uint64_t at = 0;
  uint64_t size = 0;     // bytes of free space it spans
  bool merge = false;    // more than one free box: the first must cover them all
  uint64_t padding = 0;  // bytes of the free box the movie box ends with
};

struct InPlacePlan {
  std::vector<std::pair<uint64_t, std::string>> headers;  // step 1
  std::string moov;                 // the new movie box
  uint64_t moov_at = 0;             // where it goes
  absl::optional<Slot> slot;        // none: appended at moov_at
  std::vector<uint64_t> old_moovs;  // positions, the first movie box first
  uint64_t old_moov_size = 0;       // bytes of the first one, which readers use
  uint64_t end = 0;                 // where the file ends after step 4
};

// How a rewrite in place places its movie box.
struct Placement {
  // Padding a box keeps (0: none, the engine's own output).
  uint64_t reserve = 0;
  // Whether it may be appended when no slot takes it; otherwise the file is
  // left as it is.
  bool may_append = true;
  // Told when a copy takes the file's name (CommitTempFile).
  std::function<void()> on_placed;
};

// Why `file`, read at `file_size` bytes, cannot take its rewrite; OK when
// it can.
FormatStatus CheckOpened(const UndoableWrite& file, const std::string& path, uint64_t file_size);

// Puts a file back as it was after a failed rewrite; the failure's status.
// `*record` (the rewrite's, see RecordRewrite) is kept where the file cannot
// be put back, for a sweep to settle once this process has ended.
FormatStatus PutBack(UndoableWrite* file, const std::string& path, std::string* record = nullptr);

// A user's file rewritten in place is recorded before its first change,
// so that a sweep settles a rewrite its process did not live to finish to
// one movie box (file_records.h). The record says what the file holds in
// each state the rewrite passes through, so that the sweep acts on this
// file in one of them only: the movie box readers use now, the new one,
// and the sizes. It replaces `*held` (an earlier rewrite's of the same
// file, whose state this one starts from), so that the file is recorded
// throughout; the caller drops the last once the file is settled. False,
// with `*held` kept and the cause in `*why`, where it cannot be written: a
// rewrite no sweep could settle does not begin. `*file_fault`, where given,
// tells a file that could not be read from a record that could not be kept.
bool RecordRewrite(const std::string& path, uint64_t file_size, const InPlacePlan& plan,
                   std::string* held, std::string* why, bool* file_fault = nullptr);

// Takes the steps of `plan` on `path`, read at `file_size` bytes, each
// synced before the next; a failure puts the file back. `record`: where a
// user's file is, the record of its rewrite (see RecordRewrite).
FormatStatus WriteInPlace(const std::string& path, uint64_t file_size, const InPlacePlan& plan,
                          const UndoableWrite::StepObserver* watch, std::string* record);

// Writes the edited movie box of `in` back into its own file, crash-safe;
// `appended` tells whether it went after the last box.
// `record`: where a user's file is, the record of its rewrite (see
// RecordRewrite).
FormatStatus RewriteInPlace(MovieFile* file, const UndoableWrite::StepObserver* watch,
                            const Placement& placement, bool* appended = nullptr,
                            std::string* record = nullptr);

// Whether the free space just before the file's last box, a movie box, is
// larger than that box: the file then holds more than two movie boxes
// beyond what it needs.
bool FreeRunBeforeExceedsLastMovieBox(const MovieFile& in);

// A crash-safe rewrite of the movie box of `path` where it lies (ModifyMoov
// in place); `watch`, where given, sees every step.
FormatStatus ModifyInPlace(const MoovModifier& modifier, const std::string& path,
                           const UndoableWrite::StepObserver* watch,
                           const std::function<void()>& on_placed = {});

// ModifyMoovCompactly, its arguments checked.
FormatStatus ModifyCompactly(const MoovModifier& modifier, const std::string& path);

// Writes the input's boxes, with the movie box ahead of the media data and
// every absolute offset that moves rewritten (chunk tables, fragment base
// offsets, the fragment index), to a temporary file for `output_url`, and
// commits it there (synced, renamed or copied over; see temp_files.h).
FormatStatus WriteRelocatedCopy(MovieFile* in, const std::string& output_url,
                                const std::function<void()>& on_placed);

// ModifyMoov into another file, its arguments checked.
FormatStatus ModifyToCopy(const MoovModifier& modifier, const std::string& input_url,
                          const std::string& output_url, const std::function<void()>& on_placed);

}  // namespace moov_rewrite
}  // namespace dioptra

#endif  // ATOMS_MODIFY_MOOV_INTERNAL_H_
