// Feeds arbitrary bytes to the reader of the records the engine keeps of
// its hidden files (a record may be cut short by a crash, or damaged): it
// must refuse or read, never crash, and what it reads must be written back
// to bytes that read as the same record, and refused once a byte of those
// is changed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <variant>

#include "util/files/file_records.h"

namespace {

void Require(bool condition) {
  if (!condition) abort();
}

using dioptra::FileRecord;

bool Same(const dioptra::RecordedFile& a, const dioptra::RecordedFile& b) {
  return a.path == b.path && a.device == b.device && a.inode == b.inode &&
         a.stable_id == b.stable_id && a.birth == b.birth && a.size == b.size &&
         a.file_system == b.file_system && a.file_system_id == b.file_system_id;
}

bool Same(const dioptra::RecordMaker& a, const dioptra::RecordMaker& b) {
  return a.machine == b.machine && a.host == b.host && a.boot == b.boot && a.pid == b.pid &&
         a.start_time == b.start_time && a.pid_namespace == b.pid_namespace &&
         a.pid_namespace_device == b.pid_namespace_device &&
         // A record of an earlier form has no lease: it is written with a
         // lease never renewed.
         (a.lease < 0 ? 0 : a.lease) == b.lease;
}

bool Same(const FileRecord::Temporary&, const FileRecord::Temporary&) { return true; }

bool Same(const FileRecord::Aside& a, const FileRecord::Aside& b) {
  return a.original == b.original;
}

bool Same(const FileRecord::Finished& a, const FileRecord::Finished& b) {
  return a.original == b.original && a.earlier.device == b.earlier.device &&
         a.earlier.inode == b.earlier.inode && a.earlier.size == b.earlier.size &&
         a.earlier.mtime == b.earlier.mtime && a.earlier.alike == b.earlier.alike;
}

bool Same(const FileRecord::Rewrite& a, const FileRecord::Rewrite& b) {
  return a.size_before == b.size_before && a.at == b.at && a.size == b.size && a.sum == b.sum &&
         a.room == b.room && a.end == b.end && a.proved == b.proved &&
         a.earlier_at == b.earlier_at && a.earlier_size == b.earlier_size &&
         a.earlier_sum == b.earlier_sum && a.grown == b.grown && a.volume == b.volume;
}

bool Same(const FileRecord& a, const FileRecord& b) {
  if (a.kind() != b.kind() || !Same(a.file, b.file) || !Same(a.maker, b.maker)) return false;
  return std::visit(
      [&b](const auto& part) { return Same(part, std::get<std::decay_t<decltype(part)>>(b.part)); },
      a.part);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  dioptra::FileRecord record;
  if (!dioptra::ParseFileRecord(text, &record)) return 0;
  Require(!record.file.path.empty() && record.file.path[0] == '/');
  Require(record.maker.pid > 0);
  // A file put back, or copied over, goes somewhere.
  if (const auto* aside = std::get_if<FileRecord::Aside>(&record.part)) {
    Require(!aside->original.empty());
  }
  if (const auto* finished = std::get_if<FileRecord::Finished>(&record.part)) {
    Require(!finished->original.empty());
  }
  dioptra::FileRecord again;
  const std::string stored = dioptra::FormatFileRecord(record);
  Require(dioptra::ParseFileRecord(stored, &again));
  Require(Same(record, again));
  // Written again, it is stored as before.
  Require(dioptra::FormatFileRecord(again) == stored);
  // Its own sum tells any byte changed before it but the lease's digits
  // (which its maker rewrites in place): such a record is never read.
  const size_t lease = stored.find("\nlease ") + 7;
  const size_t at = (size * 2654435761u) % stored.size();
  if (at < lease || at >= lease + 20) {
    std::string damaged = stored;
    damaged[at] = static_cast<char>(damaged[at] ^ (1 + data[size / 2] % 127));
    Require(!dioptra::ParseFileRecord(damaged, &again));
  }
  return 0;
}
