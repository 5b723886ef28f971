// The temporary files of this process: made, locked and registered for as
// long as the process tracks them, removed at its exit, and the sweep of the
// files that processes which could not remove their own left behind. How
// an output is written through one of them is output_files.h.
//
// Thread-safe.
#ifndef UTIL_FILES_TEMP_FILES_H_
#define UTIL_FILES_TEMP_FILES_H_

#include <sys/types.h>

#include <string>

namespace dioptra {

// mkstemps on `path_template` ("XXXXXX", replaced by the name chosen,
// followed by `suffix_length` characters kept as they are), made with the
// permission bits `mode` (less the umask), opened close-on-exec and locked
// for as long as it is registered; registers the file for removal at exit.
// Returns the open descriptor, or -1 with errno set (ECANCELED once the
// process is exiting).
int CreateRegisteredTempFile(std::string* path_template, int suffix_length = 0,
                             mode_t mode = 0600);

// A descriptor of its own (close-on-exec) of the registered file `path`,
// or -1 when it is not registered.
int DuplicateRegisteredDescriptor(const std::string& path);

// Removes a registered temporary file (already gone is fine) and stops
// tracking it.
void DiscardTempFile(const std::string& path);

// Stops tracking `path` (renamed into place or removed by the caller).
void ForgetTempFile(const std::string& path);

// Removes every registered file now; the exit handler runs it after
// refusing new ones. Returns how many were removed.
int RemoveRegisteredTempFiles();

// Removes from `dir` ("" for the working folder; with or without its
// slash) the temporary files of jobs that ended without removing them:
// named as CreateTempFileFor names them, regular, owned by this user and
// locked by no process. Every temporary file made here runs it on its folder
// first. Returns how many were removed.
int RemoveEndedJobsFiles(const std::string& dir);

// Puts `from` at `to` where the file system refuses a rename onto an
// existing name but not one to a new name: the earlier file at `to` is
// moved aside under a hidden name in the same folder (recorded, so that a
// crash between the two renames leaves it to be put back, never removed),
// `from` renamed into place, then the earlier file removed; when the second
// rename fails the earlier file is renamed back. False with errno set, both
// files then as they were.
bool RenameOverViaAside(const std::string& from, const std::string& to);

}  // namespace dioptra

#endif  // UTIL_FILES_TEMP_FILES_H_
