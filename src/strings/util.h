// ASCII text helpers over std::string, absl::string_view and NUL-terminated C
// texts: letter case, whitespace trimming and word scanning, searching,
// prefix and suffix tests, replacing and splitting, identifiers, key-ordering
// successors, C-text copies and line reading.
//
//   absl::string_view s = "  key = value ";
//   strings::RemoveWhitespaceContext(&s);                 // "key = value"
//   if (strings::FindIgnoreCase(s, "KEY") == 0) { ... }
//
// Letters, digits and whitespace are the ASCII ones (blank, \t, \n, \v, \f,
// \r). Searches return a position or -1 for views and strings, and a pointer
// or null for C texts.
#ifndef STRINGS_UTIL_H_
#define STRINGS_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/string_view.h"

// --- Letter case -------------------------------------------------------------

enum CapsType {
  CAPS_LOWER = 0,     // every letter lower case
  CAPS_UPPER = 1,     // every letter upper case
  CAPS_FIRST = 2,     // first letter upper, the rest lower
  CAPS_MIXED = 3,     // anything else
  CAPS_NOALPHA = 4,   // no letter at all
};

// Classifies the letters of `s`; other characters are ignored.
CapsType GetCapitalization(absl::string_view s);

// ASCII case-insensitive three-way comparison; a proper prefix is smaller.
int CaseCompare(absl::string_view a, absl::string_view b);

// Copy at most dest_size - 1 characters of src converted to lower (upper)
// case, always NUL-terminated; dest_size <= 0 writes nothing.
void LowerStringToBuf(const char* src, char* dest, int dest_size);
void UpperStringToBuf(const char* src, char* dest, int dest_size);

// Upper-cases the first character and each one that follows a delimiter.
void TitlecaseString(std::string* s, absl::string_view delimiters);

// Case-insensitive hash for containers keyed by text.
struct StringPieceCaseHash {
  size_t operator()(absl::string_view s) const;
};

// --- Searching on C texts ------------------------------------------------------

// Like BSD strnstr: needle wholly within the first n bytes of haystack (the
// search also stops at a NUL of haystack).
const char* strnstr(const char* haystack, const char* needle, size_t n);
const char* gstrcasestr(const char* haystack, const char* needle);
const char* gstrncasestr(const char* haystack, const char* needle, size_t n);
// prefix, then exactly `c`, then suffix, within the first n bytes; prefix and
// suffix (each may be null) match case-insensitively.
const char* gstrncasestr_split(const char* str, const char* prefix, char c,
                               const char* suffix, size_t n);
// Case-insensitive match of the alphanumeric characters only.
const char* strcasestr_alnum(const char* haystack, const char* needle);
// `item` as a whole element of a `delimiter`-separated list.
const char* strstr_delimited(const char* text, const char* item, char delimiter);
const char* strchrnth(const char* text, char c, int n);
// The n-th `c` when n > 0 and it exists, else the last one.
const char* AdjustedLastPos(const char* text, char c, int n);

// Prefix and suffix tests bounded like strncmp.
const char* strnprefix(const char* text, int text_len, const char* prefix, int prefix_len);
const char* strncaseprefix(const char* text, int text_len, const char* prefix, int prefix_len);
const char* strnsuffix(const char* text, int text_len, const char* suffix, int suffix_len);
const char* strncasesuffix(const char* text, int text_len, const char* suffix, int suffix_len);
const char* strcasesuffix(const char* text, const char* suffix);

// --- Searching on views ----------------------------------------------------------

ptrdiff_t FindNth(absl::string_view s, char c, int n);
ptrdiff_t ReverseFindNth(absl::string_view s, char c, int n);
// Overlapping matches count; `sub` must not be empty.
int CountSubstring(absl::string_view text, absl::string_view sub);

// --- Replacing and splitting -------------------------------------------------------

std::string StringReplace(absl::string_view s, absl::string_view oldsub,
                          absl::string_view newsub, bool replace_all);
void StringReplace(absl::string_view s, absl::string_view oldsub, absl::string_view newsub,
                   bool replace_all, std::string* res);

// Appends the non-empty pieces of `full` between any of `delimiters`.
void SplitStringUsing(absl::string_view full, const char* delimiters,
                      std::vector<std::string>* result);

// strsep(3): returns the token at *cursor and NUL-ends it.
char* gstrsep(char** cursor, const char* delimiters);

// Inserts separator after every `interval` characters, never at the end.
void UniformInsertString(std::string* s, int interval, const char* separator);

// --- Identifiers and classes ---------------------------------------------------------

const char* AdvanceIdentifier(const char* text);
bool IsIdentifier(const char* text);
bool AdvanceIdentifier(absl::string_view* text);
bool IsIdentifier(absl::string_view text);

bool IsAscii(const char* bytes, size_t n);

// --- Key ordering ------------------------------------------------------------------------

// The smallest text greater than every text with this prefix; empty when
// there is none.
std::string PrefixSuccessor(absl::string_view prefix);
std::string ImmediateSuccessor(absl::string_view s);
// A short *out with start <= *out < limit.
void FindShortestSeparator(absl::string_view start, absl::string_view limit, std::string* out);

// --- C texts and streams -------------------------------------------------------------------

// Copies freed with delete[]; null for a null text.
char* strdup_with_new(const char* text);
char* strndup_with_new(const char* text, size_t n);

// Reads up to `delimiter` (not stored). True only when the delimiter was read.
bool GetlineFromStdioFile(FILE* file, std::string* line, char delimiter);

// Returns the first word of a C text and sets *end behind it; null when the
// text is null or all whitespace.
const char* ScanForFirstWord(const char* text, const char** end);

namespace strings {

// Trim in place; return the number of bytes removed.
size_t RemoveLeadingWhitespace(absl::string_view* text);
size_t RemoveTrailingWhitespace(absl::string_view* text);
size_t RemoveWhitespaceContext(absl::string_view* text);
// Removes everything up to and including the first `c` (all when none).
size_t RemoveUntil(absl::string_view* text, char c);

// Reads leading decimal digits; false (nothing consumed) without a digit or
// on overflow.
bool ConsumeLeadingDigits(absl::string_view* text, uint64_t* value);

absl::string_view ScanForFirstWord(absl::string_view text);

// Position and length (1 or 2) of the first line ending; (size, 0) if none.
std::pair<size_t, size_t> FindEol(absl::string_view s);

bool ContainsWhitespace(absl::string_view s);
bool OnlyWhitespace(absl::string_view s);
bool IsPrint(absl::string_view s);

ptrdiff_t FindIgnoreCase(absl::string_view haystack, absl::string_view needle);
absl::string_view FindLongestCommonPrefix(absl::string_view a, absl::string_view b);

std::string GlobalReplaceSubstrings(
    absl::string_view s,
    const std::vector<std::pair<absl::string_view, absl::string_view>>& replacements);

}  // namespace strings

#endif  // STRINGS_UTIL_H_
