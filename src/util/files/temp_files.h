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
// From its creation to its placement a file is reached through the
// descriptor of that creation, never by its name again: another user who
// may write its folder may put anything at that name meanwhile. The
// registry holds an O_PATH descriptor of each file (it opens nothing on the
// file system, so a share still renames and removes the file) and reopens
// the very file through "/proc/self/fd/N", wherever its name went. Every
// act on a name (a rename, a removal) is done only once the name is proven
// to hold that file. The caller closes its own descriptors of the file
// before it commits or discards one (a share refuses to rename or remove an
// open file).
//
// Thread-safe.
#ifndef UTIL_FILES_TEMP_FILES_H_
#define UTIL_FILES_TEMP_FILES_H_

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "util/files/file_records.h"

namespace dioptra {

// Makes a new file at `path_template` ("XXXXXX", replaced by the name chosen,
// followed by `suffix_length` characters kept as they are) with the
// permission bits `mode` (less the umask), opened read-write and
// close-on-exec: its record naming the chosen path is written first, then
// the file is created there only if the name is new (another name, and
// another record, when it is taken). Registers the file for removal at exit.
// A file that cannot be recorded (no cache folder of the user's) is still
// made, with a warning: it is then left behind if the process dies before
// removing it. Returns the open descriptor, or -1 with errno set (ECANCELED
// once the process is exiting).
int CreateRegisteredTempFile(std::string* path_template, int suffix_length = 0,
                             mode_t mode = 0600);

// Removes a registered temporary file (already gone is fine) and stops
// tracking it. The caller closes its descriptors first: a FUSE file system
// answers the removal of an open file by renaming it to a hidden name, which
// then stays. A removal that fails is logged, and the record kept for the
// sweep. A file marked finished (MarkTempFileFinished) is the only whole copy
// of its output and is kept, with its record: the next start names it.
void DiscardTempFile(const std::string& path);

// Removes the registered file `path` as DiscardTempFile does, also one
// marked finished: the output holds its bytes now, or a copy of it is kept
// elsewhere. False where it could not be removed (its record is then kept
// for the sweep).
bool RemoveFinishedTempFile(const std::string& path);

// Whether the record of the registered file `path` went unrenewed for as
// long as a sweep waits (its process stopped, or its share not answering):
// another start of the engine may have taken the file for a leftover.
bool TempFileLeaseLapsed(const std::string& path);

// Whether the registered file `path`, open at `fd` by its name, is still
// the one this process made (StillRecordedFile): before it is placed.
// False with errno ESTALE, the cause logged, where its record's lease
// lapsed and a sweep may have taken it.
bool StillOurTempFile(const std::string& path, int fd);

// Stops tracking `path` (renamed into place, or removed by the caller) and
// drops its record.
void ForgetTempFile(const std::string& path);

// The registered file `path` as its creation made it, through the
// descriptor held on it: "/proc/self/fd/N", which reaches that very file
// whatever became of its name (a writer that opens the file by a path takes
// this one). Empty where none is held (no /proc).
std::string TempFileHeldPath(const std::string& path);

// Opens the registered file `path` with `flags`: through the descriptor
// held on it since its creation, or where none is held by its name, not
// following a link, and only where that is the file made. -1 with errno
// set (ESTALE where the name holds another file; ENOENT for an
// unregistered path).
int OpenTempFile(const std::string& path, int flags);

// Whether the name `name` holds, now, the registered file `path` as it was
// made (NameHoldsFileOf, or its device and inode at creation where no
// descriptor is held). False with errno ENOENT where nothing is at the
// name, ESTALE where another file (or a link) is.
bool NameHoldsTempFile(const std::string& name, const std::string& path);

// Whether the name `name` holds, now, the file held at `fd` (a descriptor
// of any kind, O_PATH included), read fresh from the file system and not
// following a link at the name: a regular file on the same device with the
// same inode where the file system numbers a file for as long as it exists
// (records::StableIds); elsewhere the same birth time where both are
// known, and with `written_by_us` (a file no one else writes) also the
// same size and modification time. False with errno ENOENT or ESTALE, as
// NameHoldsTempFile.
bool NameHoldsFileOf(const std::string& name, int fd, bool written_by_us);

// Hands the registry the output's file at `target` as it was checked when
// `path` was made for it (an O_PATH descriptor, or -1 where no file was
// there): the file whose owner, mode and attributes the commit keeps and
// that a copy over the output may write, never looked up by its name
// again. Closed with the registration.
void HoldEarlierFile(const std::string& path, const std::string& target, int fd);

// That file's descriptor, where `path` was made for `target`: -1 where none
// was there. `*checked` tells whether `target` was checked at all when
// `path` was made.
int EarlierFileOf(const std::string& path, const std::string& target, bool* checked);

// Removes every registered file now; the exit handler runs it after
// refusing new ones. Returns how many were removed.
int RemoveRegisteredTempFiles();

// Marks the registered file `temp` as the only whole copy of the output
// `original` while it is copied over the earlier file there: its record
// says so (no sweep removes it, the next start names both files) and the
// exit handler leaves it. Forget or discard it once the copy is complete.
// False with errno set when the record cannot be rewritten.
// `earlier`, where given, is the file at `original` just before the copy's
// first change of it: the next start tells by it whether the copy had begun
// (file_records.h). The new record is locked before the earlier one goes.
using EarlierFile = FileRecord::Earlier;
bool MarkTempFileFinished(const std::string& temp, const std::string& original,
                          const EarlierFile* earlier = nullptr);

// Runs `flush` at the process's exit, before the registry refuses new
// temporary files and removes its own: a last write through a temporary file
// (the settings) still completes. Flushes run in the order given.
void FlushBeforeExit(void (*flush)());

}  // namespace dioptra

#endif  // UTIL_FILES_TEMP_FILES_H_
