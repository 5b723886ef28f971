// Feeds arbitrary bytes to the reader of the records the engine keeps of
// its hidden files (a record may be cut short by a crash, or damaged): it
// must refuse or read, never crash, and what it reads must be written back
// to bytes that read as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "util/files/file_records.h"

namespace {

void Require(bool condition) {
  if (!condition) abort();
}

bool Same(const dioptra::FileRecord& a, const dioptra::FileRecord& b) {
  return a.kind == b.kind && a.path == b.path && a.original == b.original &&
         a.device == b.device && a.inode == b.inode && a.stable_id == b.stable_id &&
         a.birth == b.birth && a.size == b.size && a.file_system == b.file_system &&
         a.machine == b.machine && a.host == b.host && a.boot == b.boot && a.pid == b.pid &&
         a.start_time == b.start_time && a.original_device == b.original_device &&
         a.original_inode == b.original_inode && a.original_size == b.original_size &&
         a.original_mtime == b.original_mtime && a.original_alike == b.original_alike &&
         // A record of an earlier form has no lease: it is written with a
         // lease never renewed.
         (a.lease < 0 ? 0 : a.lease) == b.lease && a.rewrite_at == b.rewrite_at &&
         a.rewrite_size == b.rewrite_size && a.rewrite_sum == b.rewrite_sum &&
         a.rewrite_room == b.rewrite_room && a.rewrite_end == b.rewrite_end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  dioptra::FileRecord record;
  if (!dioptra::ParseFileRecord(text, &record)) return 0;
  Require(!record.path.empty() && record.path[0] == '/');
  Require(record.pid > 0);
  dioptra::FileRecord again;
  Require(dioptra::ParseFileRecord(dioptra::FormatFileRecord(record), &again));
  Require(Same(record, again));
  return 0;
}
