// The temporary files of this process: made, locked, recorded and
// registered for as long as the process tracks them, and removed at its
// exit. How an output is written through one of them is output_files.h.
//
// Each is recorded in the user's cache folder (file_records.h) from the
// moment it is made until it is committed or removed: the record, not the
// file's name, is what lets a later sweep remove it once the process that
// made it has ended without doing so (killed, or the machine lost power).
// The sweep runs when the engine's module is loaded and whenever a
// temporary file is made for an output (output_files.h), so at each job,
// at most once a second per process; it removes a
// file only when its record says this machine's process that made it is no
// longer running (same process id and start time) and the file is still
// the one made (device and inode). A file with no record is never removed,
// whatever its name. The lock each file carries while it is tracked is a
// second guard where the file system shares locks.
//
// Thread-safe.
#ifndef UTIL_FILES_TEMP_FILES_H_
#define UTIL_FILES_TEMP_FILES_H_

#include <sys/types.h>

#include <string>

#include "util/files/file_records.h"

namespace dioptra {

// mkstemps on `path_template` ("XXXXXX", replaced by the name chosen,
// followed by `suffix_length` characters kept as they are), made with the
// permission bits `mode` (less the umask), opened close-on-exec, locked and
// recorded for as long as it is registered; registers the file for removal
// at exit. A file that cannot be recorded (no cache folder of the user's) is
// still made, with a warning: it is then left behind if the process dies
// before removing it. Returns the open descriptor, or -1 with errno set
// (ECANCELED once the process is exiting).
int CreateRegisteredTempFile(std::string* path_template, int suffix_length = 0,
                             mode_t mode = 0600);

// A descriptor of its own (close-on-exec) of the registered file `path`,
// or -1 when it is not registered.
int DuplicateRegisteredDescriptor(const std::string& path);

// Removes a registered temporary file (already gone is fine), closing this
// process's own descriptor of it first, and stops tracking it. The caller
// closes its descriptors first: a FUSE file system answers the removal of
// an open file by renaming it to a hidden name, which then stays. A removal
// that fails is logged, and the record kept for the sweep.
void DiscardTempFile(const std::string& path);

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
bool MarkTempFileFinished(const std::string& temp, const std::string& original);

}  // namespace dioptra

#endif  // UTIL_FILES_TEMP_FILES_H_
