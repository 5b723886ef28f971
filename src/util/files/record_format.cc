#include "util/files/file_records_internal.h"
#include "util/files/record_lease.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

namespace dioptra {
namespace records {
namespace {

// The form written now, and the earlier forms still read: the first (no
// machine id, size, file system, inode stability), the second (no earlier
// file of a finished copy), the third (no lease, no rewrite in place), the
// fourth (no engine), the fifth (no proof of a rewritten file).
constexpr char kHeaderPrefix[] = "DIOPTRA Lathe file record ";
constexpr int kForm = 6;

// Paths may hold any byte but NUL; a record keeps one field a line.
std::string Escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '%') {
      out += "%25";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "%25") == 0) {
      out += '%';
      i += 2;
    } else if (text.compare(i, 3, "%0A") == 0) {
      out += '\n';
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One record field: its key, and the first form that has it.
struct Field {
  const char* key;
  int since;
};
constexpr Field kFields[] = {
    {"kind", 1},           {"path", 1},           {"original", 1},      {"device", 1},
    {"inode", 1},          {"stable", 2},         {"birth", 1},         {"size", 2},
    {"filesystem", 2},     {"machine", 2},        {"host", 1},          {"boot", 1},
    {"pid", 1},            {"start", 1},          {"earlier-device", 3}, {"earlier-inode", 3},
    {"earlier-size", 3},   {"earlier-mtime", 3},  {"earlier-alike", 3},
    // In a fixed width: its maker rewrites it in place.
    {"lease", 4},
    {"rewrite-at", 4},     {"rewrite-size", 4},   {"rewrite-sum", 4},   {"rewrite-room", 4},
    {"rewrite-end", 4},
    {"engine-pid", 5},     {"engine-start", 5},
    {"rewrite-proof", 6},
};
constexpr int kFieldCount = sizeof(kFields) / sizeof(kFields[0]);

bool ParseNumber(const std::string& text, uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  errno = 0;
  *value = strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

// The Rewrite part's proof of the file, one field: the earlier movie box's
// place, size and checksum, the size once the new box is written, the
// volume; "none" where the record has none.
std::string FormatRewriteProof(const FileRecord::Rewrite& rewrite) {
  if (!rewrite.proved) return "none";
  return std::to_string(rewrite.earlier_at) + " " + std::to_string(rewrite.earlier_size) + " " +
         std::to_string(rewrite.earlier_sum) + " " + std::to_string(rewrite.grown) + " " +
         std::to_string(rewrite.volume);
}

bool ParseRewriteProof(const std::string& text, FileRecord::Rewrite* rewrite) {
  rewrite->proved = false;
  if (text == "none") return true;
  uint64_t values[5];
  size_t at = 0;
  for (int i = 0; i < 5; ++i) {
    const size_t end = i == 4 ? text.size() : text.find(' ', at);
    if (end == std::string::npos || !ParseNumber(text.substr(at, end - at), &values[i])) {
      return false;
    }
    at = end + 1;
  }
  rewrite->proved = true;
  rewrite->earlier_at = values[0];
  rewrite->earlier_size = values[1];
  rewrite->earlier_sum = values[2];
  rewrite->grown = values[3];
  rewrite->volume = values[4];
  return true;
}

}  // namespace

bool IsRecordName(const std::string& name) {
  const char* prefix = kRecordPrefix;
  const size_t length = strlen(prefix);
  if (name.size() != length + 6 || name.compare(0, length, prefix) != 0) return false;
  for (size_t i = length; i < name.size(); ++i) {
    if (!isalnum(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

}  // namespace records

uint64_t RewriteSum(const char* bytes, size_t length, uint64_t sum) {
  for (size_t i = 0; i < length; ++i) {
    sum ^= static_cast<unsigned char>(bytes[i]);
    sum *= 1099511628211ull;
  }
  return sum;
}

using records::ParseNumber;
using records::Unescape;
using records::kFieldCount;
using records::kFields;
using records::kForm;
using records::kHeaderPrefix;
using records::Escape;
using records::FormatLease;
using records::kLeaseDigits;
using records::FormatRewriteProof;
using records::ParseRewriteProof;

std::string FormatFileRecord(const FileRecord& record) {
  const char* kinds[] = {"temporary", "aside", "finished", "rewrite"};
  // The fields of other kinds are written at their defaults; a rewrite
  // stores its size before in the earlier file's size.
  std::string original;
  FileRecord::Earlier earlier;
  FileRecord::Rewrite rewrite;
  if (const auto* aside = std::get_if<FileRecord::Aside>(&record.part)) {
    original = aside->original;
  } else if (const auto* finished = std::get_if<FileRecord::Finished>(&record.part)) {
    original = finished->original;
    earlier = finished->earlier;
  } else if (const auto* rewritten = std::get_if<FileRecord::Rewrite>(&record.part)) {
    rewrite = *rewritten;
    earlier.size = rewrite.size_before;
  }
  const RecordedFile& file = record.file;
  const RecordMaker& maker = record.maker;
  const std::string values[kFieldCount] = {
      kinds[record.kind()],
      Escape(file.path),
      Escape(original),
      std::to_string(static_cast<uint64_t>(file.device)),
      std::to_string(static_cast<uint64_t>(file.inode)),
      file.stable_id ? "1" : "0",
      std::to_string(file.birth),
      file.size < 0 ? "none" : std::to_string(file.size),
      std::to_string(file.file_system),
      Escape(maker.machine),
      Escape(maker.host),
      Escape(maker.boot),
      std::to_string(maker.pid),
      std::to_string(maker.start_time),
      std::to_string(static_cast<uint64_t>(earlier.device)),
      std::to_string(static_cast<uint64_t>(earlier.inode)),
      earlier.size < 0 ? "none" : std::to_string(earlier.size),
      std::to_string(earlier.mtime < 0 ? 0 : earlier.mtime),
      earlier.alike < 0 ? "none" : std::to_string(earlier.alike),
      FormatLease(maker.lease < 0 ? 0 : static_cast<uint64_t>(maker.lease)),
      std::to_string(rewrite.at),
      std::to_string(rewrite.size),
      std::to_string(rewrite.sum),
      std::to_string(rewrite.room),
      std::to_string(rewrite.end),
      std::to_string(maker.engine),
      std::to_string(maker.engine_start),
      FormatRewriteProof(rewrite),
  };
  std::string text = kHeaderPrefix + std::to_string(kForm) + "\n";
  for (int i = 0; i < kFieldCount; ++i) text += std::string(kFields[i].key) + " " + values[i] + "\n";
  return text + "end\n";
}

bool ParseFileRecord(const std::string& text, FileRecord* record) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  int form = 0;
  for (int known = 1; known <= kForm; ++known) {
    if (!lines.empty() && lines[0] == kHeaderPrefix + std::to_string(known)) form = known;
  }
  if (form == 0) return false;
  // Each field's value; a field an earlier form lacks keeps its default.
  std::string values[kFieldCount] = {"", "",  "", "", "", "1", "", "none", "0",   "", "",
                                     "", "",  "", "0", "0", "none", "0", "none", "none",
                                     "0", "0", "0", "0", "0", "0", "0", "none"};
  size_t line = 1;
  for (int i = 0; i < kFieldCount; ++i) {
    if (kFields[i].since > form) continue;
    const std::string key = std::string(kFields[i].key) + " ";
    if (line >= lines.size() || lines[line].compare(0, key.size(), key) != 0) return false;
    values[i] = lines[line++].substr(key.size());
  }
  if (line + 1 != lines.size() || lines[line] != "end") return false;
  // Every field is checked, whatever the kind: a record damaged in a field
  // its kind passes over is damaged all the same.
  uint64_t device, inode, birth, size = 0, file_system, pid, start;
  if (!ParseNumber(values[3], &device) || !ParseNumber(values[4], &inode) ||
      (values[5] != "0" && values[5] != "1") || !ParseNumber(values[6], &birth) ||
      (values[7] != "none" && !ParseNumber(values[7], &size)) ||
      !ParseNumber(values[8], &file_system) || !ParseNumber(values[12], &pid) ||
      !ParseNumber(values[13], &start) || pid == 0 || birth > static_cast<uint64_t>(INT64_MAX) ||
      size > static_cast<uint64_t>(INT64_MAX) || pid > static_cast<uint64_t>(INT32_MAX)) {
    return false;
  }
  uint64_t original_device, original_inode, original_size = 0, original_mtime, alike = 0;
  if (!ParseNumber(values[14], &original_device) || !ParseNumber(values[15], &original_inode) ||
      (values[16] != "none" && !ParseNumber(values[16], &original_size)) ||
      !ParseNumber(values[17], &original_mtime) ||
      (values[18] != "none" && !ParseNumber(values[18], &alike)) ||
      original_size > static_cast<uint64_t>(INT64_MAX) ||
      original_mtime > static_cast<uint64_t>(INT64_MAX) ||
      alike > static_cast<uint64_t>(INT64_MAX)) {
    return false;
  }
  uint64_t lease = 0;
  if (values[19] != "none" &&
      (values[19].size() != static_cast<size_t>(kLeaseDigits) || !ParseNumber(values[19], &lease) ||
       lease > static_cast<uint64_t>(INT64_MAX))) {
    return false;
  }
  uint64_t rewrite[5];
  for (int i = 0; i < 5; ++i) {
    if (!ParseNumber(values[20 + i], &rewrite[i])) return false;
  }
  uint64_t engine, engine_start;
  if (!ParseNumber(values[25], &engine) || !ParseNumber(values[26], &engine_start) ||
      engine > static_cast<uint64_t>(INT32_MAX)) {
    return false;
  }
  FileRecord::Rewrite proof;
  if (!ParseRewriteProof(values[27], &proof)) return false;
  const std::string original = Unescape(values[2]);
  FileRecord::Earlier earlier;
  earlier.device = static_cast<dev_t>(original_device);
  earlier.inode = static_cast<ino_t>(original_inode);
  earlier.size = values[16] == "none" ? -1 : static_cast<int64_t>(original_size);
  earlier.mtime = static_cast<int64_t>(original_mtime);
  earlier.alike = values[18] == "none" ? -1 : static_cast<int64_t>(alike);
  if (values[0] == "temporary") {
    record->part = FileRecord::Temporary();
  } else if (values[0] == "aside" && !original.empty()) {
    record->part = FileRecord::Aside{original};
  } else if (values[0] == "finished" && !original.empty()) {
    record->part = FileRecord::Finished{original, earlier};
  } else if (values[0] == "rewrite" && form >= 4) {
    FileRecord::Rewrite part{earlier.size, rewrite[0], rewrite[1],
                             rewrite[2], rewrite[3], rewrite[4]};
    ParseRewriteProof(values[27], &part);
    record->part = part;
  } else {
    return false;
  }
  RecordedFile& file = record->file;
  file.path = Unescape(values[1]);
  if (file.path.empty() || file.path[0] != '/') return false;
  file.device = static_cast<dev_t>(device);
  file.inode = static_cast<ino_t>(inode);
  file.stable_id = values[5] == "1";
  file.birth = static_cast<int64_t>(birth);
  file.size = values[7] == "none" ? -1 : static_cast<int64_t>(size);
  file.file_system = file_system;
  RecordMaker& maker = record->maker;
  maker.machine = Unescape(values[9]);
  maker.host = Unescape(values[10]);
  maker.boot = Unescape(values[11]);
  maker.pid = static_cast<pid_t>(pid);
  maker.start_time = start;
  maker.lease = values[19] == "none" ? -1 : static_cast<int64_t>(lease);
  maker.engine = static_cast<pid_t>(engine);
  maker.engine_start = engine_start;
  return true;
}

}  // namespace dioptra
