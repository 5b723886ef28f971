// The record of a rewrite in place of a user's file, written before its
// first change: what the file holds in each state the rewrite passes
// through, so that a sweep settles one cut short (file_records.h).
#include "atoms/modify_moov_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <variant>

#include "util/files/file_records.h"

namespace dioptra {
namespace moov_rewrite {

bool RecordRewrite(const std::string& path, uint64_t file_size, const InPlacePlan& plan,
                   std::string* held, std::string* why, bool* file_fault) {
  if (file_fault != nullptr) *file_fault = false;
  FileRecord record;
  if (!RecordOfThisProcess(FileRecord::kRewrite, path, &record)) {
    *why = strerror(errno);
    return false;
  }
  // Its size changes as it is rewritten.
  record.file.size = -1;
  FileRecord::Rewrite& rewrite = std::get<FileRecord::Rewrite>(record.part);
  rewrite.size_before = static_cast<int64_t>(file_size);
  rewrite.at = plan.moov_at;
  rewrite.size = plan.moov.size();
  rewrite.sum = RewriteSum(plan.moov.data(), plan.moov.size());
  rewrite.room = plan.slot ? plan.slot->size : 0;
  rewrite.end = plan.end;
  rewrite.grown = plan.slot ? file_size : plan.moov_at + plan.moov.size();
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 || plan.old_moovs.empty() || plan.old_moov_size < Atom::kMinSizeofAtomHeader ||
      !SumOfBytes(fd, plan.old_moovs[0] + Atom::kMinSizeofAtomHeader,
                  plan.old_moov_size - Atom::kMinSizeofAtomHeader, &rewrite.earlier_sum)) {
    *why = "cannot read its movie box: " + std::string(strerror(errno));
    // The file's own fault, not the cache folder's.
    if (file_fault != nullptr) *file_fault = true;
    if (fd >= 0) close(fd);
    return false;
  }
  rewrite.volume = VolumeIdOf(fd);
  close(fd);
  rewrite.proved = true;
  rewrite.earlier_at = plan.old_moovs[0];
  rewrite.earlier_size = plan.old_moov_size;
  const std::string name = WriteFileRecord(record);
  if (name.empty()) {
    *why = strerror(errno);
    return false;
  }
  DropFileRecord(*held);
  *held = name;
  return true;
}

}  // namespace moov_rewrite
}  // namespace dioptra
