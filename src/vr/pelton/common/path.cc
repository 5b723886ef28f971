/*
 * Works purely on the characters of slash-separated paths. The splitting helpers all go through
 * SplitPath, which cuts at the last slash, and stems and extensions then cut the base name at its
 * last dot; they return views, so the caller's buffer must outlive the results. Joining and
 * cleaning build new strings instead, appending piece by piece to an output whose size is reserved
 * up front.
 */
#include "vr/pelton/common/path.h"

namespace file {
namespace internal {

std::string JoinPathImpl(bool honor_abs, std::initializer_list<absl::string_view> parts) {
  size_t capacity = 0;
  // Room for one added slash per part, an upper bound that lets the loop below append without
  // reallocating: "a" and "b" reserve 4 for the 3 of "a/b".
  for (absl::string_view part : parts) capacity += part.size() + 1;
  std::string result;
  result.reserve(capacity);

  bool previous_ends_with_slash = false;
  for (absl::string_view part : parts) {
    if (part.empty()) continue;
    // Read before the trim below, which can leave the part empty. In "a/", "/", "/c" the middle
    // part shrinks to nothing yet still counts as ending in a slash, so "/c" is trimmed too and
    // the result is "a/c".
    const bool ends_with_slash = part.back() == '/';
    if (part.front() == '/') {
      if (honor_abs) {
        result.clear();
      } else if (previous_ends_with_slash) {
        part.remove_prefix(1);
      }
    } else if (!result.empty() && !previous_ends_with_slash) {
      result.push_back('/');
    }
    result.append(part.data(), part.size());
    previous_ends_with_slash = ends_with_slash;
  }
  return result;
}

std::pair<absl::string_view, absl::string_view> SplitBasename(absl::string_view path) {
  const absl::string_view base = Basename(path);
  const size_t dot = base.rfind('.');
  // The empty extension is cut from the end of base, not default-built, so it still points into
  // the argument.
  if (dot == absl::string_view::npos) return {base, base.substr(base.size())};
  return {base.substr(0, dot), base.substr(dot + 1)};
}

}  // namespace internal

std::string JoinPath(absl::string_view a, absl::string_view b) {
  return internal::JoinPathImpl(false, {a, b});
}

std::pair<absl::string_view, absl::string_view> SplitPath(absl::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == absl::string_view::npos) return {path.substr(0, 0), path};
  if (slash == 0) return {path.substr(0, 1), path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

absl::string_view Dirname(absl::string_view path) { return SplitPath(path).first; }
absl::string_view Basename(absl::string_view path) { return SplitPath(path).second; }
absl::string_view Stem(absl::string_view path) { return internal::SplitBasename(path).first; }
absl::string_view Extension(absl::string_view path) {
  return internal::SplitBasename(path).second;
}

bool IsAbsolutePath(absl::string_view path) { return !path.empty() && path.front() == '/'; }

std::string AddSlash(absl::string_view path) {
  std::string result(path);
  if (!result.empty() && result.back() != '/') result.push_back('/');
  return result;
}

std::string CleanPath(absl::string_view path) {
  std::string out;
  out.reserve(path.size());
  size_t in = 0;
  const size_t end = path.size();

  const bool rooted = end > 0 && path[0] == '/';
  if (rooted) {
    out.push_back('/');
    while (in < end && path[in] == '/') ++in;
  }
  // ".." never removes anything before this position: the root, or ".."
  // components a relative path has already kept.
  size_t backtrack_limit = out.size();

  while (in < end) {
    const size_t start = in;
    while (in < end && path[in] != '/') ++in;
    const absl::string_view component = path.substr(start, in - start);
    const bool slash_follows = in < end;
    while (in < end && path[in] == '/') ++in;

    if (component == ".") continue;
    // With "a/b/" kept, ".." drops the last slash and then everything back to the one before it,
    // leaving "a/".
    if (component == "..") {
      if (out.size() > backtrack_limit) {
        // The last kept component always has its slash, since ".." followed it.
        out.pop_back();
        while (out.size() > backtrack_limit && out.back() != '/') out.pop_back();
      } else if (!rooted) {
        out.append("..");
        if (slash_follows) out.push_back('/');
        // Protects the kept ".." from later ones: for "../../a/.." the limit goes 0, 3, 6, so only
        // "a/" is removed.
        backtrack_limit = out.size();
      }
      continue;
    }
    out.append(component.data(), component.size());
    if (slash_follows) out.push_back('/');
  }

  if (out.empty()) return ".";
  // The size test spares the root, whose only character is its slash.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string CollapseSlashes(absl::string_view path) {
  std::string result;
  result.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !result.empty() && result.back() == '/') continue;
    result.push_back(c);
  }
  return result;
}

}  // namespace file
