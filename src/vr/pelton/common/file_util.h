// Whole-file reading and writing in one call, for the settings file, photos,
// model files and image codecs. Failures are reported by the result and one
// ERROR log line naming the path and the system's reason:
//
//   std::string bytes;
//   if (!vr_pelton::GetFileContents(path, &bytes)) return ...;
#ifndef VR_PELTON_COMMON_FILE_UTIL_H_
#define VR_PELTON_COMMON_FILE_UTIL_H_

#include <cstddef>
#include <string>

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

#endif  // VR_PELTON_COMMON_FILE_UTIL_H_
