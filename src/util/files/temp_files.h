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
// The registry keeps no descriptor of these files: the caller closes its own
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
