// The temporary files of this process: recorded, made, registered for as
// long as the process tracks them, and removed at its exit. How an output is
// written through one of them is output_files.h.
//
// Each is recorded in the user's cache folder (file_records.h) before it is
// made, and until it is committed or removed: the record, not the file's
// name, is what lets a later sweep remove it once the process that made it
// has ended without doing so (killed, or the machine lost power). A cut
// between the record and the file leaves only the record, which the sweep
// drops. This process holds each record's lock for as long as the record
// lasts; the sweep removes a file only once it can take that lock (the
// kernel lets go of it when this process dies) and the file is still the
// one made. A file with no record is never removed, whatever its name. A
// file is taken for gone only where its folder says so: a removal that
// answers ENOENT because the folder was renamed keeps the record.
//
// From its creation to its placement a file is one object (NewFile): it is
// reached through the descriptor of that creation, never by its path again,
// and its name is looked at only within the descriptor of its folder,
// opened once where the caller's words named it: another user who may
// write the folder may put anything at that name meanwhile, or another
// folder at the folder's name. The object holds an O_PATH descriptor of
// the file (it opens nothing on the file system, so a share still renames
// and removes the file) and reopens the very file through
// "/proc/self/fd/N", wherever its name went. Every act on a name (a
// rename, a removal) is done only once the name is proven to hold that
// file, by one test (NameHolds). The caller closes its own descriptors of the file
// before it commits or discards one (a share refuses to rename or remove an
// open file).
//
// Thread-safe.
#ifndef UTIL_FILES_TEMP_FILES_H_
#define UTIL_FILES_TEMP_FILES_H_

#include <sys/types.h>

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "util/files/file_records.h"
#include "util/files/written_blocks.h"

namespace dioptra {

// What a file was when this process took hold of it, read through a
// descriptor: what a later look at a name is compared with.
struct FileSeen {
  dev_t device = 0;
  ino_t inode = 0;
  // Whether its file system numbers a file for as long as it exists
  // (records::StableIds); a descriptor keeps the file, and so its file
  // system, for as long as it is held.
  bool stable_ids = false;
  // Its birth time (nanoseconds), where the file system tells it.
  bool birth_known = false;
  int64_t birth = 0;
};

// Reads `*seen` through the descriptor `fd` (of any kind, O_PATH
// included). False with errno set.
bool SeeFile(int fd, FileSeen* seen);

// The one test of "does this hold my file": whether `now` (a statx, never
// following a link, read fresh from the file system) is the file `seen`: a
// regular file on the same device with the same inode where the file
// system numbers a file for as long as it exists; elsewhere the same birth
// time where both are known and, with `written_by_us` (a file no one else
// writes), the same size and modification time as the file held at `fd`
// has now (-1: none held, the inode then decides). False with errno ESTALE.
bool IsFileSeen(const struct statx& now, const FileSeen& seen, int fd, bool written_by_us);

// Whether the name `name` in the folder held at `folder` holds, now, the
// file `seen` (IsFileSeen). False with errno ENOENT where nothing is at the
// name, ESTALE where another file (or a link) is.
bool NameHolds(int folder, const std::string& name, const FileSeen& seen, int fd,
               bool written_by_us);

namespace temp_files_internal {
struct LiveFile;
}  // namespace temp_files_internal

// A file this process makes to write an output, from its creation to its
// placement: its folder (held by a descriptor opened once, where the
// caller's words named it), its name in that folder, the file itself (an
// O_PATH descriptor of its creation), what it was at its creation, and its
// record; for an output, the output's folder (held likewise), its name in
// it, and the earlier file there as checked when this one was made. Every
// act on it goes through these descriptors; its path is kept only for its
// record and for messages. Movable, not copyable; the registry shares what
// it needs to remove the file at exit. Letting go of a NewFile neither
// removes nor forgets the file: DiscardTempFile, ForgetTempFile or a
// commit does.
class NewFile {
 public:
  NewFile();
  ~NewFile();
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Whether a file was made.
  bool made() const { return live_ != nullptr; }
  // Its path as the caller spelled its folder: for its record and messages
  // only, never to reach it.
  const std::string& path() const;
  // Its folder's descriptor (O_PATH) and its name there.
  int folder() const;
  const std::string& name() const;
  // What it was at its creation.
  const FileSeen& seen() const;
  // Where it was made for an output: that output's path as resolved when
  // the job began (messages and records), its folder's descriptor and its
  // name there; whether it lies in that folder (not in the cache folder).
  bool for_output() const;
  const std::string& target() const;
  int target_folder() const;
  const std::string& target_name() const;
  bool beside_target() const;

 private:
  friend struct NewFileAccess;
  std::shared_ptr<temp_files_internal::LiveFile> live_;
};

// Makes a new file at `path_template` ("XXXXXX", replaced by the name chosen,
// followed by `suffix_length` characters kept as they are) with the
// permission bits `mode` (less the umask), opened read-write and
// close-on-exec: its record naming the chosen path is written first, then
// the file is created there only if the name is new (another name, and
// another record, when it is taken). Its folder is opened once, here; the
// file is made in it by its descriptor. Registers the file for removal at
// exit; `*file` gets it. A file that cannot be recorded (no cache folder of
// the user's) is still made, with a warning: it is then left behind if the
// process dies before removing it. Returns the open descriptor, or -1 with
// errno set (ECANCELED once the process is exiting).
int CreateRegisteredTempFile(std::string* path_template, NewFile* file, int suffix_length = 0,
                             mode_t mode = 0600);

// CreateRegisteredTempFile in the folder held at `folder` (not taken:
// duplicated), spelled `folder_path` (with its slash, or "") in the path
// kept for records and messages; `*name_template` gets the name chosen.
int CreateRegisteredTempFileIn(int folder, const std::string& folder_path,
                               std::string* name_template, NewFile* file, int suffix_length,
                               mode_t mode);

// Hands `file` the output it is made for: `target` (resolved, for records
// and messages), its folder's descriptor `target_folder` (taken) and its
// name there, and the file at that name as checked now (an O_PATH
// descriptor `earlier`, taken, or -1 where none was there): the file whose
// owner, mode and attributes the commit keeps and that a copy over the
// output may write, never looked up by its name again.
void HoldOutputOf(const NewFile& file, const std::string& target, int target_folder,
                  const std::string& target_name, int earlier);

// Hands `file`, made with no output in view, the output `target`: its
// folder opened now (where the caller's words name it), nothing checked at
// its name. False with errno set where the folder cannot be opened.
bool AimAt(const NewFile& file, const std::string& target);

// The earlier file's descriptor of an output's `file`: -1 where none was
// there. `*checked` tells whether the output was checked at all.
int EarlierFileOf(const NewFile& file, bool* checked);

// Removes a registered temporary file (already gone is fine) and stops
// tracking it. The caller closes its descriptors first: a FUSE file system
// answers the removal of an open file by renaming it to a hidden name, which
// then stays. A removal that fails is logged, and the record kept for the
// sweep. A file marked finished (MarkTempFileFinished) is the only whole copy
// of its output and is kept, with its record: the next start names it.
void DiscardTempFile(const NewFile& file);

// Removes the registered `file` as DiscardTempFile does, also one marked
// finished: the output holds its bytes now, or a copy of it is kept
// elsewhere. False where it could not be removed (its record is then kept
// for the sweep).
bool RemoveFinishedTempFile(const NewFile& file);

// Whether the record of the registered `file` went unrenewed for as long
// as a sweep waits (its process stopped, or its share not answering):
// another start of the engine may have taken the file for a leftover.
bool TempFileLeaseLapsed(const NewFile& file);

// Whether the registered `file`, open at `fd`, is still the one this
// process made (StillRecordedFile): before it is placed. False with errno
// ESTALE, the cause logged, where its record's lease lapsed and a sweep may
// have taken it.
bool StillOurTempFile(const NewFile& file, int fd);

// Stops tracking `file` (renamed into place, or removed by the caller) and
// drops its record.
void ForgetTempFile(const NewFile& file);

// `file` as its creation made it, through the descriptor held on it:
// "/proc/self/fd/N", which reaches that very file whatever became of its
// name (a writer that opens the file by a path takes this one). Empty where
// none is held (no /proc).
std::string TempFileHeldPath(const NewFile& file);

// Opens `file` with `flags`: through the descriptor held on it since its
// creation, or where none is held by its name in its folder, not following
// a link, and only where that is the file made. -1 with errno set (ESTALE
// where the name holds another file; ENOENT for a file no longer tracked).
int OpenTempFile(const NewFile& file, int flags);

// Whether the name `name` in the folder held at `folder` holds, now, the
// registered `file` as it was made (NameHolds, as a file only this process
// writes) and, on a file system where a held descriptor may reach another
// file put at the name, as it was written (ProvenTempFile).
bool NameHoldsTempFile(int folder, const std::string& name, const NewFile& file);

// What the writers of the registered `file` wrote (written_blocks.h): each
// writer of an output's hidden file tells it what it writes. Null where
// `file` is not tracked. WrittenBlocksAt: the same for the file a writer
// handed only TempFileHeldPath reaches by that path.
std::shared_ptr<WrittenBlocks> WrittenBlocksOf(const NewFile& file);
std::shared_ptr<WrittenBlocks> WrittenBlocksAt(const std::string& held_path);

// Whether the file open at `fd` (reached through `file`'s held descriptor or
// its name) is `file` as written. Where a descriptor pins its file (a file
// system that numbers a file for as long as it exists) the held descriptor
// is that file. Elsewhere (sshfs and other FUSE file systems that reach a
// file by its path) another user who may write the folder may have put
// another file at its name, which the held descriptor then reaches: there
// its bytes decide (WrittenBlocks::Holds). False with errno ESTALE, the
// cause logged: such a file is never given a mode, owner or attribute, nor
// placed.
bool ProvenTempFile(const NewFile& file, int fd);

// Removes every registered file now; the exit handler runs it after
// refusing new ones. Returns how many were removed.
int RemoveRegisteredTempFiles();

// Marks the registered `temp` as the only whole copy of the output
// `original` while it is copied over the earlier file there: its record
// says so (no sweep removes it, the next start names both files) and the
// exit handler leaves it. Forget or discard it once the copy is complete.
// False with errno set when the record cannot be rewritten.
// `earlier`, where given, is the file at `original` just before the copy's
// first change of it: the next start tells by it whether the copy had begun
// (file_records.h). The new record is locked before the earlier one goes.
using EarlierFile = FileRecord::Earlier;
bool MarkTempFileFinished(const NewFile& temp, const std::string& original,
                          const EarlierFile* earlier = nullptr);

// Runs `flush` at the process's exit, before the registry refuses new
// temporary files and removes its own: a last write through a temporary file
// (the settings) still completes. Flushes run in the order given.
void FlushBeforeExit(void (*flush)());

}  // namespace dioptra

#endif  // UTIL_FILES_TEMP_FILES_H_
