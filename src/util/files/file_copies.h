// Copies of whole files through their descriptors, for the routes that
// cannot rename (across devices, onto network and FUSE mounts), and the
// place in the user's cache folder where a finished file is kept when it
// cannot take its output's name.
#ifndef UTIL_FILES_FILE_COPIES_H_
#define UTIL_FILES_FILE_COPIES_H_

#include <cstdint>
#include <string>

namespace dioptra {

// Writes the whole file open at `from` to `out` from its start, through
// memory: the copy runs where the kernel would refuse its own. `out` ends
// where `from` does; synced. `*changed`, when given, is set once a byte of
// `out` has changed. False with errno set.
bool CopyContents(int from, int out, bool* changed = nullptr);

// How many bytes from the start the files open at `a` and `b` hold alike,
// read up to `limit` bytes (-1: to the end of the shorter one). -1 with
// errno set when one cannot be read.
int64_t CommonPrefix(int a, int b, int64_t limit = -1);

// Keeps the finished file open at `fd`, written for `output`, at a visible
// name in the user's cache folder: the output's name, numbered when taken
// ("clip (2).mp4"). Only in a folder of the user's own that no one else may
// write (the cache folder, else the private one in the temporary folder;
// EPERM where neither is), held once proven; with no more permission than
// the umask gives and no set-id bit. A new hard link where the file lies on the cache
// folder's file system, else a copy; either way the caller removes the
// file's earlier name. With `copy`, always a copy: for a file another user
// may reach by a name of theirs. Returns the path kept at, or empty with
// errno set.
std::string KeepFinishedFile(int fd, const std::string& output, bool copy = false);

}  // namespace dioptra

#endif  // UTIL_FILES_FILE_COPIES_H_
