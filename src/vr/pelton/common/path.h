// Pure string helpers for slash-separated paths: joining, splitting, stems and
// extensions, and lexical normalisation. None of them touches the file system
// or fails. Results that are views point into the argument.
//
//   file::JoinPath("/videos/", "clip.mp4")   == "/videos/clip.mp4"
//   file::Extension("/videos/clip.MP4")      == "MP4"
//   file::CleanPath("a/./b/../c/")           == "a/c"
#ifndef VR_PELTON_COMMON_PATH_H_
#define VR_PELTON_COMMON_PATH_H_

#include <initializer_list>
#include <string>
#include <utility>

#include "absl/strings/string_view.h"

namespace file {

namespace internal {

// Joins the parts with exactly one "/" at each seam, skipping empty parts.
// With `honor_abs`, a part starting with "/" discards everything before it;
// without, it is appended, sharing the seam's slash.
std::string JoinPathImpl(bool honor_abs, std::initializer_list<absl::string_view> parts);

// The base name split at its last ".": (stem, extension without the dot). A
// base name without "." gives itself and an empty view at its end.
std::pair<absl::string_view, absl::string_view> SplitBasename(absl::string_view path);

}  // namespace internal

// `a` and `b` with exactly one "/" between them, dropping one slash when both
// have it ("a/" and "//b" give "a//b"); an empty side gives the other.
std::string JoinPath(absl::string_view a, absl::string_view b);

// (directory, base name) at the last "/". Without "/": ("", path). When the
// last "/" is the first character the directory keeps it: "/a" gives ("/", "a").
std::pair<absl::string_view, absl::string_view> SplitPath(absl::string_view path);

absl::string_view Dirname(absl::string_view path);
absl::string_view Basename(absl::string_view path);

// The base name before and after its last "."; "x/archive.tar.gz" has stem
// "archive.tar" and extension "gz", ".bashrc" an empty stem and extension
// "bashrc".
absl::string_view Stem(absl::string_view path);
absl::string_view Extension(absl::string_view path);

// True when the path starts with "/".
bool IsAbsolutePath(absl::string_view path);

// The path with a trailing "/", unless it is empty or already has one.
std::string AddSlash(absl::string_view path);

// The lexically normal form: runs of "/" become one, "." components go, ".."
// removes the component before it ("/.." is "/"; a relative path keeps leading
// ".."), no trailing "/" except for the root, and "." for an empty result.
// Unlike POSIX, a leading "//" is not kept apart from "/".
std::string CleanPath(absl::string_view path);

// The path with every "/" that directly follows a "/" removed.
std::string CollapseSlashes(absl::string_view path);

}  // namespace file

#endif  // VR_PELTON_COMMON_PATH_H_
