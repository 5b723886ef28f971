#include "vr/pelton/common/file_util.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "glog/logging.h"

namespace vr_pelton {
namespace {

// Closes a stream given up on after `error`, and logs "<what><path>: <reason>".
bool FailAndClose(FILE* fp, const char* what, const std::string& path, int error) {
  fclose(fp);
  LOG(ERROR) << what << path << ": " << strerror(error);
  return false;
}

// Closes the stream after one whole-file transfer of `done` of `size` bytes;
// `short_transfer` starts the message of an incomplete one.
bool CloseAfterTransfer(FILE* fp, const std::string& path, const char* short_transfer,
                        size_t size, size_t done) {
  if (fclose(fp) != 0) {
    LOG(ERROR) << "Could not close " << path << ": " << strerror(errno);
    return false;
  }
  if (done < size) {
    LOG(ERROR) << short_transfer << path << ", expected bytes: " << size
               << ", actual bytes: " << done;
    return false;
  }
  return true;
}

}  // namespace

bool GetFileContents(const std::string& path, std::string* contents) {
  if (contents == nullptr) {
    LOG(ERROR) << "NULL pointer passed for contents";
    return false;
  }
  FILE* fp = fopen(path.c_str(), "rb");
  if (fp == nullptr) {
    LOG(ERROR) << "Could not open " << path << ": " << strerror(errno);
    return false;
  }
  // A folder opens fine for reading on Linux, and its "size" at the end of a
  // seek is meaningless (ext4 reports 2^63 - 1), so refuse it as the open
  // would on other systems.
  struct stat info;
  if (fstat(fileno(fp), &info) == 0 && S_ISDIR(info.st_mode)) {
    return FailAndClose(fp, "Could not open ", path, EISDIR);
  }
  if (fseeko(fp, 0, SEEK_END) != 0) return FailAndClose(fp, "Could not seek in ", path, errno);
  const off_t end = ftello(fp);
  if (end < 0) return FailAndClose(fp, "Could not find the size of ", path, errno);
  const size_t size = static_cast<size_t>(end);
  // A file larger than memory must fail this read, not end the process.
  bool allocated = true;
  try {
    contents->resize(size);
  } catch (const std::length_error&) {
    allocated = false;
  } catch (const std::bad_alloc&) {
    allocated = false;
  }
  if (!allocated) {
    fclose(fp);
    LOG(ERROR) << "Could not hold " << size << " bytes of " << path << " in memory";
    return false;
  }
  if (fseeko(fp, 0, SEEK_SET) != 0) return FailAndClose(fp, "Could not seek in ", path, errno);
  const size_t read = size == 0 ? 0 : fread(&(*contents)[0], 1, size, fp);
  return CloseAfterTransfer(fp, path, "Could not read from ", size, read);
}

std::string GetFileContentsOrEmpty(const std::string& path) {
  std::string contents;
  if (!GetFileContents(path, &contents)) return std::string();
  return contents;
}

bool SetFileContents(const std::string& path, const char* data, size_t size) {
  FILE* fp = fopen(path.c_str(), "wb");
  if (fp == nullptr) {
    LOG(ERROR) << "Could not open " << path << ": " << strerror(errno);
    return false;
  }
  const size_t written = size == 0 ? 0 : fwrite(data, 1, size, fp);
  return CloseAfterTransfer(fp, path, "Could not write to ", size, written);
}

bool SetFileContents(const std::string& path, const std::string& contents) {
  return SetFileContents(path, contents.data(), contents.size());
}

}  // namespace vr_pelton

namespace file {

util::Status GetContents(const absl::string_view& path, std::string* contents,
                         const fake::Options&) {
  const std::string name(path);
  if (vr_pelton::GetFileContents(name, contents)) return util::OkStatus();
  LOG(ERROR) << "Failed to get file contents: " << name;
  return util::FailedPreconditionError("Failed to get file contents");
}

util::Status SetContents(const absl::string_view& path, const std::string& contents,
                         const fake::Options&) {
  const std::string name(path);
  if (vr_pelton::SetFileContents(name, contents)) return util::OkStatus();
  LOG(ERROR) << "Failed to set file contents: " << name;
  return util::FailedPreconditionError("Failed to set file contents");
}

}  // namespace file
