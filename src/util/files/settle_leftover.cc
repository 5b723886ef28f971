#include "util/files/file_records_internal.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "glog/logging.h"
#include "util/files/file_io.h"

namespace dioptra {
namespace records {

// The temporary file of an ended process: removed while it is still the
// recorded one.
Outcome RemoveLeftover(std::string* name, const FileRecord& record, int* count) {
  // Only a name the engine gives the files it makes beside an output (a
  // partial file, or an earlier output's aside name) is removed as one.
  if (!IsEngineMadeName(record.file.path, FileRecord::kTemporary) &&
      !IsEngineMadeName(record.file.path, FileRecord::kAside)) {
    LOG(WARNING) << "The record " << ForLog(*name) << " names " << ForLog(record.file.path)
                 << ", which is no name of a temporary file of the engine's: it is dropped, and "
                 << "the file left as it is";
    return Outcome::kDone;
  }
  // Proved and removed through one descriptor of its folder: the output's
  // folder may be one other users write (a team folder), or lie below one.
  const HeldFolder folder(record.file.path);
  FileId id;
  const Found found = Locate(record.file, &id, folder.file());
  if (found == Found::kNoFolder || found == Found::kError) return LogWhyRecordWaits(*name, found, record);
  // Replaced by another file, a link or a folder, or given to another user:
  // not the file that was made. FUSE and network file systems may show
  // another owner than the one who wrote it (sshfs shows the server's
  // numbers): the name decides there.
  if (found != Found::kRecordedFile || (id.stable && id.uid != geteuid())) return Outcome::kDone;
  Outcome otherwise;
  if (!ClaimRecord(name, record, &otherwise)) return otherwise;
  // The name may hold another file by now where other users write the
  // folder; but they may remove that name themselves: its removal gives
  // them nothing, and no file of the user's is reached by it.
  if (unlink(folder.file().c_str()) != 0) {
    if (errno == ENOENT && IsKnownGone(folder.file())) return Outcome::kDone;
    LOG(WARNING) << "Cannot remove " << ForLog(record.file.path) << ", left by " << Maker(record.maker)
                 << ": " << strerror(errno);
    return Outcome::kWait;
  }
  LOG(INFO) << "Removed " << ForLog(record.file.path) << ", left by " << Maker(record.maker)
            << " before it could remove it";
  ++*count;
  return Outcome::kDone;
}

}  // namespace records

}  // namespace dioptra
