// Whole-file reading and writing in one call, for the settings file, photos,
// model files and image codecs. Failures are reported by the result and one
// ERROR log line naming the path and the system's reason:
//
//   std::string bytes;
//   if (!vr_pelton::GetFileContents(path, &bytes)) return ...;
//
// The `file::` forms return a status instead, for code that propagates errors:
//
//   util::Status s = file::GetContents(path, &bytes, file::Defaults());
#ifndef VR_PELTON_COMMON_FILE_UTIL_H_
#define VR_PELTON_COMMON_FILE_UTIL_H_

#include <cstddef>
#include <string>

#include "absl/strings/string_view.h"
#include "util/task/status.h"

namespace vr_pelton {

// Reads the whole file at `path` as raw bytes into `*contents`. False when it
// cannot be opened (folders included), sized, read or closed; after a failed
// read `*contents` keeps the file's size and whatever was read.
bool GetFileContents(const std::string& path, std::string* contents);

// The whole file, or the empty string when `GetFileContents` fails.
std::string GetFileContentsOrEmpty(const std::string& path);

// Creates or truncates the file at `path` and writes the bytes. False when it
// cannot be opened, written or closed; writing zero bytes leaves an empty file.
bool SetFileContents(const std::string& path, const char* data, size_t size);
bool SetFileContents(const std::string& path, const std::string& contents);

}  // namespace vr_pelton

namespace file {

namespace fake {
// Options of the status-returning forms; there are none yet.
struct Options {};
}  // namespace fake

inline fake::Options Defaults() { return fake::Options(); }

// `vr_pelton::GetFileContents` as a status: FAILED_PRECONDITION "Failed to
// get file contents" on failure, after logging the path.
util::Status GetContents(const absl::string_view& path, std::string* contents,
                         const fake::Options& options);

// `vr_pelton::SetFileContents` as a status: FAILED_PRECONDITION "Failed to
// set file contents" on failure, after logging the path.
util::Status SetContents(const absl::string_view& path, const std::string& contents,
                         const fake::Options& options);

}  // namespace file

#endif  // VR_PELTON_COMMON_FILE_UTIL_H_
