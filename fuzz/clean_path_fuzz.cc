// Feeds arbitrary bytes to the path helpers and checks the invariants of a
// clean path: never empty, no empty, "." or interior ".." components, no
// trailing slash except for the root, and cleaning twice changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "absl/strings/string_view.h"
#include "vr/pelton/common/path.h"

namespace {

void Require(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const absl::string_view path(reinterpret_cast<const char*>(data), size);
  const std::string clean = file::CleanPath(path);

  Require(!clean.empty());
  Require(file::CleanPath(clean) == clean);
  Require(clean == "/" || clean.back() != '/');
  Require(clean.find("//") == std::string::npos);
  Require(file::IsAbsolutePath(clean) == file::IsAbsolutePath(path));
  // Once a normal component is kept, no ".." may follow it.
  bool seen_normal = false;
  size_t start = file::IsAbsolutePath(clean) ? 1 : 0;
  while (start <= clean.size() && !(clean == "/" || clean == ".")) {
    size_t end = clean.find('/', start);
    if (end == std::string::npos) end = clean.size();
    const absl::string_view component(clean.data() + start, end - start);
    Require(!component.empty() && component != ".");
    if (component == "..") {
      Require(!seen_normal && !file::IsAbsolutePath(clean));
    } else {
      seen_normal = true;
    }
    start = end + 1;
  }

  // The splitting helpers return views into their argument.
  const auto [dir, base] = file::SplitPath(path);
  Require(dir.size() + base.size() + (dir.empty() ? 0 : 1) == path.size() ||
          (dir == "/" && dir.size() + base.size() == path.size()));
  Require(file::Extension(path).size() <= base.size());
  Require(file::CollapseSlashes(path).find("//") == std::string::npos);
  Require(file::JoinPath(dir, base).size() <= path.size() + 1);
  return 0;
}
