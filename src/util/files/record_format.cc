#include "util/files/file_records_internal.h"
#include "util/files/record_lease.h"

#include <cctype>
#include <cstdio>
#include <map>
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
// fourth (no engine), the fifth (no proof of a rewritten file, no sum of its
// own), the sixth (no pid namespace, no file system id).
constexpr char kHeaderPrefix[] = "DIOPTRA Lathe file record ";
constexpr int kForm = 7;
constexpr int kCheckSince = 6;
constexpr char kCheckKey[] = "check";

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
    // The maker's pid namespace: its device and inode, or "none".
    {"pid-namespace", 7},  {"filesystem-id", 7},
};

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

// The sum a record of this form keeps of its own text ("check"): of every
// byte before that field but the lease's digits, which its maker rewrites
// in place. Sixteen hexadecimal digits.
std::string CheckOf(const std::string& text, size_t check_at) {
  const size_t lease = LeaseOffset(text.substr(0, check_at));
  uint64_t sum = kRewriteSumStart;
  if (lease == std::string::npos) {
    sum = RewriteSum(text.data(), check_at, sum);
  } else {
    sum = RewriteSum(text.data(), lease, sum);
    sum = RewriteSum(text.data() + lease + kLeaseDigits, check_at - lease - kLeaseDigits, sum);
  }
  char digits[17];
  std::snprintf(digits, sizeof(digits), "%016llx", static_cast<unsigned long long>(sum));
  return digits;
}

// The fields of one record, read by their keys. The first failure sticks:
// every read after it gives a default, and ok() stays false; so a record is
// read whole, each field checked whatever its kind, or not at all.
class Fields {
 public:
  Fields(int form, std::map<std::string, std::string> values)
      : form_(form), values_(std::move(values)) {}
  bool ok() const { return ok_; }
  void Fail() { ok_ = false; }
  // A field its form has, or `absent` for one of an earlier form.
  std::string Text(const char* key, const char* absent = "") {
    const auto it = values_.find(key);
    return it == values_.end() ? absent : it->second;
  }
  // A number up to `max`.
  uint64_t Number(const char* key, uint64_t max = UINT64_MAX, const char* absent = "0") {
    uint64_t value = 0;
    if (!ParseNumber(Text(key, absent), &value) || value > max) return Failed();
    return value;
  }
  // A number up to INT64_MAX, or "none": -1.
  int64_t NumberOrNone(const char* key, const char* absent = "none") {
    const std::string text = Text(key, absent);
    if (text == "none") return -1;
    uint64_t value = 0;
    if (!ParseNumber(text, &value) || value > static_cast<uint64_t>(INT64_MAX)) return Failed();
    return static_cast<int64_t>(value);
  }
  bool Flag(const char* key, const char* absent) {
    const std::string text = Text(key, absent);
    if (text != "0" && text != "1") return Failed();
    return text == "1";
  }
  int form() const { return form_; }

 private:
  uint64_t Failed() {
    ok_ = false;
    return 0;
  }
  int form_;
  std::map<std::string, std::string> values_;
  bool ok_ = true;
};

// What only a rewrite in place carries; its size before is kept in the
// earlier file's size.
void FormatRewritePart(const FileRecord::Rewrite& rewrite, std::map<std::string, std::string>* out) {
  (*out)["rewrite-at"] = std::to_string(rewrite.at);
  (*out)["rewrite-size"] = std::to_string(rewrite.size);
  (*out)["rewrite-sum"] = std::to_string(rewrite.sum);
  (*out)["rewrite-room"] = std::to_string(rewrite.room);
  (*out)["rewrite-end"] = std::to_string(rewrite.end);
  (*out)["rewrite-proof"] = FormatRewriteProof(rewrite);
}

FileRecord::Rewrite ParseRewritePart(Fields* fields, int64_t size_before) {
  FileRecord::Rewrite rewrite;
  rewrite.size_before = size_before;
  rewrite.at = fields->Number("rewrite-at");
  rewrite.size = fields->Number("rewrite-size");
  rewrite.sum = fields->Number("rewrite-sum");
  rewrite.room = fields->Number("rewrite-room");
  rewrite.end = fields->Number("rewrite-end");
  if (!ParseRewriteProof(fields->Text("rewrite-proof", "none"), &rewrite)) fields->Fail();
  return rewrite;
}

}  // namespace

bool IsEngineMadeName(const std::string& path, FileRecord::Kind kind) {
  const std::string base = path.substr(path.find_last_of('/') + 1);
  const char* mark = kind == FileRecord::kAside ? ".earlier-" : ".partial-";
  const size_t at = base.rfind(mark);
  if (base.size() < 2 || base[0] != '.' || at == std::string::npos || at < 2) return false;
  const size_t letters = at + strlen(mark);
  if (base.size() < letters + 6) return false;
  for (size_t i = letters; i < letters + 6; ++i) {
    if (!isalnum(static_cast<unsigned char>(base[i]))) return false;
  }
  // The output's extension, kept for the muxers; none after an aside name.
  const std::string extension = base.substr(letters + 6);
  if (kind == FileRecord::kAside) return extension.empty();
  return extension.empty() || (extension[0] == '.' && extension.find('.', 1) == std::string::npos);
}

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

using records::CheckOf;
using records::Escape;
using records::Fields;
using records::FormatLease;
using records::FormatRewritePart;
using records::kCheckKey;
using records::kFields;
using records::kForm;
using records::kHeaderPrefix;
using records::kLeaseDigits;
using records::FormatRewriteProof;
using records::ParseRewriteProof;
using records::ParseNumber;
using records::ParseRewritePart;
using records::Unescape;

std::string FormatFileRecord(const FileRecord& record) {
  const char* kinds[] = {"temporary", "aside", "finished", "rewrite"};
  // The fields of other kinds are written at their defaults; a rewrite
  // stores its size before in the earlier file's size, an aside file the
  // new file's identity in the earlier file's fields.
  std::string original;
  FileRecord::Earlier earlier;
  std::map<std::string, std::string> values;
  FormatRewritePart(FileRecord::Rewrite(), &values);
  if (const auto* aside = std::get_if<FileRecord::Aside>(&record.part)) {
    original = aside->original;
    earlier = aside->placed;
  } else if (const auto* finished = std::get_if<FileRecord::Finished>(&record.part)) {
    original = finished->original;
    earlier = finished->earlier;
  } else if (const auto* rewritten = std::get_if<FileRecord::Rewrite>(&record.part)) {
    FormatRewritePart(*rewritten, &values);
    earlier.size = rewritten->size_before;
  }
  const RecordedFile& file = record.file;
  const RecordMaker& maker = record.maker;
  values["kind"] = kinds[record.kind()];
  values["path"] = Escape(file.path);
  values["original"] = Escape(original);
  values["device"] = std::to_string(static_cast<uint64_t>(file.device));
  values["inode"] = std::to_string(static_cast<uint64_t>(file.inode));
  values["stable"] = file.stable_id ? "1" : "0";
  values["birth"] = std::to_string(file.birth);
  values["size"] = file.size < 0 ? "none" : std::to_string(file.size);
  values["filesystem"] = std::to_string(file.file_system);
  values["machine"] = Escape(maker.machine);
  values["host"] = Escape(maker.host);
  values["boot"] = Escape(maker.boot);
  values["pid"] = std::to_string(maker.pid);
  values["start"] = std::to_string(maker.start_time);
  values["earlier-device"] = std::to_string(static_cast<uint64_t>(earlier.device));
  values["earlier-inode"] = std::to_string(static_cast<uint64_t>(earlier.inode));
  values["earlier-size"] = earlier.size < 0 ? "none" : std::to_string(earlier.size);
  values["earlier-mtime"] = std::to_string(earlier.mtime < 0 ? 0 : earlier.mtime);
  values["earlier-alike"] = earlier.alike < 0 ? "none" : std::to_string(earlier.alike);
  values["lease"] = FormatLease(maker.lease < 0 ? 0 : static_cast<uint64_t>(maker.lease));
  values["engine-pid"] = std::to_string(maker.engine);
  values["engine-start"] = std::to_string(maker.engine_start);
  values["pid-namespace"] = maker.pid_namespace == 0
                                ? std::string("none")
                                : std::to_string(maker.pid_namespace_device) + " " +
                                      std::to_string(maker.pid_namespace);
  values["filesystem-id"] = Escape(file.file_system_id);
  std::string text = kHeaderPrefix + std::to_string(kForm) + "\n";
  for (const records::Field& field : kFields) {
    text += std::string(field.key) + " " + values[field.key] + "\n";
  }
  const size_t check_at = text.size();
  return text + kCheckKey + " " + CheckOf(text, check_at) + "\nend\n";
}

namespace records {

int NewestRecordForm() { return kForm; }

int RecordForm(const std::string& text) {
  const size_t length = sizeof(kHeaderPrefix) - 1;
  const size_t end = text.find('\n');
  if (end == std::string::npos || end <= length || end - length > 9 ||
      text.compare(0, length, kHeaderPrefix) != 0) {
    return 0;
  }
  uint64_t form = 0;
  if (!ParseNumber(text.substr(length, end - length), &form) || form == 0) return 0;
  return static_cast<int>(form);
}

}  // namespace records

bool ParseFileRecord(const std::string& text, FileRecord* record) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  const int form = records::RecordForm(text);
  if (form == 0 || form > kForm || lines.empty() ||
      lines[0] != kHeaderPrefix + std::to_string(form)) {
    return false;
  }
  // Exactly the fields of its form, in order; a field an earlier form lacks
  // is read at its default.
  std::map<std::string, std::string> values;
  size_t line = 1;
  size_t check_at = lines[0].size() + 1;
  for (const records::Field& field : kFields) {
    if (field.since > form) continue;
    const std::string key = std::string(field.key) + " ";
    if (line >= lines.size() || lines[line].compare(0, key.size(), key) != 0) return false;
    values[field.key] = lines[line].substr(key.size());
    check_at += lines[line++].size() + 1;
  }
  if (form >= records::kCheckSince) {
    // Damage anywhere (a digit changed, a line lost) is told by the sum.
    const std::string key = std::string(kCheckKey) + " ";
    if (line >= lines.size() || lines[line] != key + CheckOf(text, check_at)) return false;
    ++line;
  }
  if (line + 1 != lines.size() || lines[line] != "end") return false;
  Fields fields(form, std::move(values));
  const std::string kind = fields.Text("kind");
  const std::string original = Unescape(fields.Text("original"));
  RecordedFile file;
  file.path = Unescape(fields.Text("path"));
  file.device = static_cast<dev_t>(fields.Number("device"));
  file.inode = static_cast<ino_t>(fields.Number("inode"));
  file.stable_id = fields.Flag("stable", "1");
  file.birth = static_cast<int64_t>(fields.Number("birth", INT64_MAX));
  file.size = fields.NumberOrNone("size");
  file.file_system = fields.Number("filesystem");
  RecordMaker maker;
  maker.machine = Unescape(fields.Text("machine"));
  maker.host = Unescape(fields.Text("host"));
  maker.boot = Unescape(fields.Text("boot"));
  maker.pid = static_cast<pid_t>(fields.Number("pid", INT32_MAX));
  maker.start_time = fields.Number("start");
  FileRecord::Earlier earlier;
  earlier.device = static_cast<dev_t>(fields.Number("earlier-device"));
  earlier.inode = static_cast<ino_t>(fields.Number("earlier-inode"));
  earlier.size = fields.NumberOrNone("earlier-size");
  earlier.mtime = static_cast<int64_t>(fields.Number("earlier-mtime", INT64_MAX));
  earlier.alike = fields.NumberOrNone("earlier-alike");
  // In a fixed width: its maker rewrites it in place.
  const std::string lease = fields.Text("lease", "none");
  if (lease != "none" && lease.size() != static_cast<size_t>(kLeaseDigits)) fields.Fail();
  maker.lease = fields.NumberOrNone("lease");
  const FileRecord::Rewrite rewrite = ParseRewritePart(&fields, earlier.size);
  maker.engine = static_cast<pid_t>(fields.Number("engine-pid", INT32_MAX));
  maker.engine_start = fields.Number("engine-start");
  const std::string pid_namespace = fields.Text("pid-namespace", "none");
  if (pid_namespace != "none") {
    const size_t space = pid_namespace.find(' ');
    if (space == std::string::npos ||
        !ParseNumber(pid_namespace.substr(0, space), &maker.pid_namespace_device) ||
        !ParseNumber(pid_namespace.substr(space + 1), &maker.pid_namespace) ||
        maker.pid_namespace == 0) {
      fields.Fail();
    }
  }
  file.file_system_id = Unescape(fields.Text("filesystem-id"));
  if (!fields.ok() || maker.pid == 0 || file.path.empty() || file.path[0] != '/') return false;
  if (kind == "temporary") {
    record->part = FileRecord::Temporary();
  } else if (kind == "aside" && !original.empty()) {
    record->part = FileRecord::Aside{original, earlier};
  } else if (kind == "finished" && !original.empty()) {
    record->part = FileRecord::Finished{original, earlier};
  } else if (kind == "rewrite" && form >= 4) {
    record->part = rewrite;
  } else {
    return false;
  }
  record->file = file;
  record->maker = maker;
  return true;
}

}  // namespace dioptra
