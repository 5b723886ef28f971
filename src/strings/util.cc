/*
 * Byte-level text helpers for string views and NUL-terminated strings: case-blind comparison and
 * search, prefix and suffix tests, splitting and replacing, identifier scanning, successors of
 * sorted keys, and trimming. Characters are classified with absl's ASCII functions, which ignore
 * the process locale; the functions built on strncasecmp follow the C library instead. Nothing is
 * remembered between calls, so a scan in progress lives in the cursor or view that the caller
 * passes in. Returned pointers and views point into the caller's text and last only as long as it
 * does, except for the two duplicating functions, whose result the caller must release with
 * delete[].
 */
#include "strings/util.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "absl/base/internal/raw_logging.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"

namespace {

bool IsSpace(unsigned char c) { return absl::ascii_isspace(c); }
unsigned char Lower(unsigned char c) { return static_cast<unsigned char>(absl::ascii_tolower(c)); }
bool IsIdentStart(unsigned char c) { return absl::ascii_isalpha(c) || c == '_'; }
bool IsIdentChar(unsigned char c) { return absl::ascii_isalnum(c) || c == '_'; }

// Does not stop at a NUL, so both sides need n readable bytes. With n of 0 neither pointer is
// read, which lets gstrncasestr_split pass a null prefix or suffix.
bool CaseEqualN(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Writes at most dest_size bytes including the NUL: "hello" into 4 bytes gives "hel". The convert
// function must map NUL to NUL, because the terminator is stored through it before the loop
// returns. A size of zero or less writes nothing.
void CopyConverted(const char* src, char* dest, int dest_size, char (*convert)(unsigned char)) {
  if (dest_size <= 0) return;
  int i = 0;
  for (; i < dest_size - 1; ++i) {
    dest[i] = convert(static_cast<unsigned char>(src[i]));
    if (src[i] == '\0') return;
  }
  dest[dest_size - 1] = '\0';
}

}  // namespace

// Remembers the case of the first two letters and requires each later letter to match the second.
// "Hello" is CAPS_FIRST; "hELLO" is mixed at its second letter and "HEllo" at its third. Other
// characters are skipped, so "U.S." is CAPS_UPPER.
CapsType GetCapitalization(absl::string_view s) {
  int count = 0;
  bool first_upper = false, second_upper = false;
  for (unsigned char c : s) {
    if (!absl::ascii_isalpha(c)) continue;
    const bool upper = absl::ascii_isupper(c);
    if (count == 0) {
      first_upper = upper;
    } else if (count == 1) {
      second_upper = upper;
      if (!first_upper && second_upper) return CAPS_MIXED;
    } else if (upper != second_upper) {
      return CAPS_MIXED;
    }
    ++count;
  }
  if (count == 0) return CAPS_NOALPHA;
  // A single capital could also pass for CAPS_FIRST; it counts as CAPS_UPPER.
  if (count == 1) return first_upper ? CAPS_UPPER : CAPS_LOWER;
  if (second_upper) return CAPS_UPPER;
  return first_upper ? CAPS_FIRST : CAPS_LOWER;
}

// Returns the difference of the first unequal lowered bytes, or -1 or 1 when one text is a prefix
// of the other, so callers should rely on the sign alone.
int CaseCompare(absl::string_view a, absl::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int d = static_cast<int>(Lower(a[i])) - static_cast<int>(Lower(b[i]));
    if (d != 0) return d;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

void LowerStringToBuf(const char* src, char* dest, int dest_size) {
  CopyConverted(src, dest, dest_size, absl::ascii_tolower);
}

void UpperStringToBuf(const char* src, char* dest, int dest_size) {
  CopyConverted(src, dest, dest_size, absl::ascii_toupper);
}

// Raises the first character and each one that follows a delimiter. The others keep their case, so
// "fOO bar" with a space becomes "FOO Bar".
void TitlecaseString(std::string* s, absl::string_view delimiters) {
  bool upper_next = true;
  for (char& c : *s) {
    if (upper_next) c = absl::ascii_toupper(static_cast<unsigned char>(c));
    upper_next = delimiters.find(c) != absl::string_view::npos;
  }
}

// Lowers each byte before mixing, so "ab" and "AB" both give 5 * 97 + 98 = 583. The equality used
// with it must ignore ASCII case too. Unsigned overflow simply wraps.
size_t StringPieceCaseHash::operator()(absl::string_view s) const {
  uint64_t h = 0;
  for (unsigned char c : s) h = 5 * h + Lower(c);
  return static_cast<size_t>(h);
}

// A match must lie wholly within the first n bytes: "cd" in "abcd" is found with n = 4 but not
// with n = 3. strncmp stops at a NUL, so a haystack shorter than n is not read past its end.
const char* strnstr(const char* haystack, const char* needle, size_t n) {
  const size_t needle_len = std::strlen(needle);
  if (needle_len == 0) return haystack;
  for (size_t i = 0; i + needle_len <= n && haystack[i] != '\0'; ++i) {
    if (haystack[i] == needle[0] && std::strncmp(haystack + i, needle, needle_len) == 0) {
      return haystack + i;
    }
  }
  return nullptr;
}

const char* gstrcasestr(const char* haystack, const char* needle) {
  const size_t needle_len = std::strlen(needle);
  if (needle_len == 0) return haystack;
  for (; *haystack != '\0'; ++haystack) {
    if (strncasecmp(haystack, needle, needle_len) == 0) return haystack;
  }
  return nullptr;
}

const char* gstrncasestr(const char* haystack, const char* needle, size_t n) {
  const size_t needle_len = std::strlen(needle);
  if (needle_len == 0) return haystack;
  for (size_t i = 0; i + needle_len <= n && haystack[i] != '\0'; ++i) {
    if (strncasecmp(haystack + i, needle, needle_len) == 0) return haystack + i;
  }
  return nullptr;
}

// Finds prefix, c and suffix in a row without joining them first. The two texts match in any case,
// but c must match exactly: "ab", ':' and "x" are found at offset 2 of "zzAB:X". A null prefix or
// suffix counts as empty.
const char* gstrncasestr_split(const char* str, const char* prefix, char c,
                               const char* suffix, size_t n) {
  const size_t prefix_len = prefix != nullptr ? std::strlen(prefix) : 0;
  const size_t suffix_len = suffix != nullptr ? std::strlen(suffix) : 0;
  if (prefix_len + suffix_len >= n) return nullptr;
  const size_t total = prefix_len + 1 + suffix_len;
  // CaseEqualN does not stop at a NUL, so the window is cut here at the end of the text or at n,
  // whichever comes first.
  const size_t avail = strnlen(str, n);
  for (size_t i = 0; i + total <= avail; ++i) {
    const char* p = str + i;
    if (CaseEqualN(p, prefix, prefix_len) && p[prefix_len] == c &&
        CaseEqualN(p + prefix_len + 1, suffix, suffix_len)) {
      return p;
    }
  }
  return nullptr;
}

// Compares only letters and digits, ignoring case and skipping everything else on both sides:
// "o.B" matches "foo-bar" at offset 2. Each try restarts the needle, and the result points at a
// letter or digit of the haystack.
const char* strcasestr_alnum(const char* haystack, const char* needle) {
  while (*needle != '\0' && !absl::ascii_isalnum(static_cast<unsigned char>(*needle))) ++needle;
  // A needle with no letters or digits matches at once, whatever the haystack holds.
  if (*needle == '\0') return haystack;
  for (; *haystack != '\0'; ++haystack) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(*haystack))) continue;
    const char* h = haystack;
    const char* n = needle;
    for (;;) {
      while (*n != '\0' && !absl::ascii_isalnum(static_cast<unsigned char>(*n))) ++n;
      if (*n == '\0') return haystack;
      while (*h != '\0' && !absl::ascii_isalnum(static_cast<unsigned char>(*h))) ++h;
      if (*h == '\0') return nullptr;  // later starts cannot match either
      if (Lower(*h) != Lower(*n)) break;
      ++h;
      ++n;
    }
  }
  return nullptr;
}

// Finds item as a whole entry of a delimited list: "a" in "ab,a,b" is at offset 3, not 0. The
// tests run from the front of the text to its end, so the leftmost entry wins.
const char* strstr_delimited(const char* text, const char* item, char delimiter) {
  if (text == nullptr || item == nullptr) return nullptr;
  const size_t item_len = std::strlen(item);
  if (item_len == 0) return text;
  const absl::string_view t(text);
  const absl::string_view it(item, item_len);
  if (t == it) return text;
  if (t.size() > item_len && t.substr(0, item_len) == it && t[item_len] == delimiter) {
    return text;
  }
  std::string middle;
  middle.push_back(delimiter);
  middle.append(item);
  middle.push_back(delimiter);
  const size_t pos = t.find(middle);
  // The match begins at the delimiter, so step over it to the item.
  if (pos != absl::string_view::npos) return text + pos + 1;
  if (t.size() > item_len && t.substr(t.size() - item_len) == it &&
      t[t.size() - item_len - 1] == delimiter) {
    return text + t.size() - item_len;
  }
  return nullptr;
}

const char* strchrnth(const char* text, char c, int n) {
  if (text == nullptr) return nullptr;
  if (n <= 0) return text;
  const char* p = text;
  for (;;) {
    p = std::strchr(p, c);
    // The terminator occurs once, so a search for NUL ends here whatever n is; stepping past it
    // would leave the string.
    if (p == nullptr || c == '\0') return p;
    if (--n == 0) return p;
    ++p;
  }
}

// Falls back to the last occurrence when there are fewer than n, or when n is not positive: in
// "a/b/c", n = 1 gives offset 1 and n = 5 gives offset 3. Null when c does not occur.
const char* AdjustedLastPos(const char* text, char c, int n) {
  if (text == nullptr) return nullptr;
  if (n > 0) {
    const char* p = strchrnth(text, c, n);
    if (p != nullptr) return p;
  }
  return std::strrchr(text, c);
}

// Returns the position just after the prefix. Negative lengths are refused first, since strncmp
// would take them as huge unsigned counts.
const char* strnprefix(const char* text, int text_len, const char* prefix, int prefix_len) {
  if (prefix_len < 0 || text_len < prefix_len) return nullptr;
  return std::strncmp(text, prefix, prefix_len) == 0 ? text + prefix_len : nullptr;
}

const char* strncaseprefix(const char* text, int text_len, const char* prefix, int prefix_len) {
  if (prefix_len < 0 || text_len < prefix_len) return nullptr;
  return strncasecmp(text, prefix, prefix_len) == 0 ? text + prefix_len : nullptr;
}

// Returns where the suffix begins. That place is computed from text_len, which therefore has to be
// the real length of the text.
const char* strnsuffix(const char* text, int text_len, const char* suffix, int suffix_len) {
  if (suffix_len < 0 || text_len < suffix_len) return nullptr;
  const char* start = text + (text_len - suffix_len);
  return std::strncmp(start, suffix, suffix_len) == 0 ? start : nullptr;
}

const char* strncasesuffix(const char* text, int text_len, const char* suffix, int suffix_len) {
  if (suffix_len < 0 || text_len < suffix_len) return nullptr;
  const char* start = text + (text_len - suffix_len);
  return strncasecmp(start, suffix, suffix_len) == 0 ? start : nullptr;
}

const char* strcasesuffix(const char* text, const char* suffix) {
  return strncasesuffix(text, static_cast<int>(std::strlen(text)), suffix,
                        static_cast<int>(std::strlen(suffix)));
}

// Counts from 1, so the second '.' in "a.b.c" is at 3. n goes down only on a match, because &&
// skips the decrement otherwise.
ptrdiff_t FindNth(absl::string_view s, char c, int n) {
  if (n <= 0) return -1;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == c && --n == 0) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

ptrdiff_t ReverseFindNth(absl::string_view s, char c, int n) {
  if (n <= 0) return -1;
  // The test comes before the decrement, so the loop handles index 0 and stops without using a
  // wrapped index; an empty text never enters it.
  for (size_t i = s.size(); i-- > 0;) {
    if (s[i] == c && --n == 0) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

// The search resumes one byte after each hit, so overlaps count: "aa" occurs twice in "aaa". An
// empty substring ends the process.
int CountSubstring(absl::string_view text, absl::string_view substring) {
  ABSL_RAW_CHECK(substring.length() > 0, "the substring to count must not be empty");
  int count = 0;
  for (size_t pos = text.find(substring); pos != absl::string_view::npos;
       pos = text.find(substring, pos + 1)) {
    ++count;
  }
  return count;
}

// Appends to *res without clearing it, so s must not view *res itself. The scan goes on after each
// replaced piece: matches do not overlap and inserted text is not searched again, so "aaa" with
// "aa" -> "b" gives "ba".
void StringReplace(absl::string_view s, absl::string_view oldsub, absl::string_view newsub,
                   bool replace_all, std::string* res) {
  // An empty pattern would match at start each time and the loop would never advance.
  if (oldsub.empty()) {
    res->append(s.data(), s.size());
    return;
  }
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find(oldsub, start);
    if (pos == absl::string_view::npos) break;
    res->append(s.data() + start, pos - start);
    res->append(newsub.data(), newsub.size());
    start = pos + oldsub.size();
    if (!replace_all) break;
  }
  res->append(s.data() + start, s.size() - start);
}

std::string StringReplace(absl::string_view s, absl::string_view oldsub,
                          absl::string_view newsub, bool replace_all) {
  std::string res;
  StringReplace(s, oldsub, newsub, replace_all, &res);
  return res;
}

// Appends to *result, keeping what is already there. Runs of delimiters produce no empty pieces.
void SplitStringUsing(absl::string_view full, const char* delimiters,
                      std::vector<std::string>* result) {
  const absl::string_view delims = delimiters != nullptr ? delimiters : "";
  for (absl::string_view piece :
       absl::StrSplit(full, absl::ByAnyChar(delims), absl::SkipEmpty())) {
    result->emplace_back(piece);
  }
}

// Cuts the caller's buffer in place by writing a NUL over the delimiter. Empty tokens are kept:
// "a,,b" gives "a", "" and "b". The last token sets *cursor to null, and the next call then
// returns null.
char* gstrsep(char** cursor, const char* delimiters) {
  char* start = *cursor;
  if (start == nullptr) return nullptr;
  char* end = start + std::strcspn(start, delimiters);
  if (*end == '\0') {
    *cursor = nullptr;
  } else {
    *end = '\0';
    *cursor = end + 1;
  }
  return start;
}

void UniformInsertString(std::string* s, int interval, const char* separator) {
  if (interval <= 0 || separator == nullptr || *separator == '\0' || s->empty()) return;
  const size_t step = static_cast<size_t>(interval);
  // Subtracting one avoids a separator after a full last group: six characters in groups of three
  // get one, seven get two. The size is not zero here, so it cannot wrap.
  const size_t insertions = (s->size() - 1) / step;
  if (insertions == 0) return;
  const size_t sep_len = std::strlen(separator);
  std::string out;
  out.reserve(s->size() + insertions * sep_len);
  for (size_t i = 0; i < s->size(); i += step) {
    if (i > 0) out.append(separator, sep_len);
    // append clamps the count, so the last group may be shorter than step.
    out.append(*s, i, step);
  }
  s->swap(out);
}

// Returns the first position after the identifier, or null if none starts here. The NUL is not an
// identifier character, so it ends the scan.
const char* AdvanceIdentifier(const char* text) {
  if (!IsIdentStart(static_cast<unsigned char>(*text))) return nullptr;
  ++text;
  while (IsIdentChar(static_cast<unsigned char>(*text))) ++text;
  return text;
}

bool IsIdentifier(const char* text) {
  const char* end = AdvanceIdentifier(text);
  return end != nullptr && *end == '\0';
}

// Consumes the identifier from the front of the view and leaves the view unchanged on failure.
bool AdvanceIdentifier(absl::string_view* text) {
  if (text->empty() || !IsIdentStart(static_cast<unsigned char>((*text)[0]))) return false;
  size_t i = 1;
  while (i < text->size() && IsIdentChar(static_cast<unsigned char>((*text)[i]))) ++i;
  text->remove_prefix(i);
  return true;
}

// text is a copy, so consuming it does not affect the caller's view.
bool IsIdentifier(absl::string_view text) { return AdvanceIdentifier(&text) && text.empty(); }

bool IsAscii(const char* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (static_cast<unsigned char>(bytes[i]) >= 128) return false;
  }
  return true;
}

// Gives the end of the key range that starts with prefix: "ab" gives "ac". A trailing 0xff cannot
// be raised, so it is dropped and the byte before it raised: "a\xff" gives "b". An empty result
// means there is no upper bound.
std::string PrefixSuccessor(absl::string_view prefix) {
  std::string limit(prefix);
  while (!limit.empty() && static_cast<unsigned char>(limit.back()) == 0xff) limit.pop_back();
  if (!limit.empty()) limit.back() = static_cast<char>(static_cast<unsigned char>(limit.back()) + 1);
  return limit;
}

// Nothing sorts between s and s followed by a zero byte, so this is the smallest greater text.
std::string ImmediateSuccessor(absl::string_view s) {
  std::string out(s);
  out.push_back('\0');
  return out;
}

// Looks for a short text that is at least start and below limit. For "abcdef" and "abzz" the first
// difference is c against z, and raising c gives "abd". If no such text is found, *out is start
// itself.
void FindShortestSeparator(absl::string_view start, absl::string_view limit, std::string* out) {
  const size_t common = std::min(start.size(), limit.size());
  size_t p = 0;
  while (p < common && start[p] == limit[p]) ++p;
  out->assign(start.data(), start.size());
  if (p == common) return;  // one is a prefix of the other
  const unsigned char byte = static_cast<unsigned char>(start[p]);
  // If the differing byte is the last of start, raising it saves nothing, and 0xff has no
  // successor in one byte.
  if (p + 1 < start.size() && byte != 0xff) {
    std::string candidate(start.substr(0, p));
    candidate.push_back(static_cast<char>(byte + 1));
    // For "abcd" and "abd" the candidate "abd" equals limit, so start is kept.
    if (absl::string_view(candidate) < limit) out->swap(candidate);
  }
}

char* strdup_with_new(const char* text) {
  if (text == nullptr) return nullptr;
  return strndup_with_new(text, std::strlen(text));
}

char* strndup_with_new(const char* text, size_t n) {
  if (text == nullptr) return nullptr;
  char* copy = new char[n + 1];
  // strncpy stops reading at the text's NUL and fills the rest with zeros, so text may be shorter
  // than n. When it is not, the line below supplies the terminator.
  std::strncpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}

// Returns true only when the delimiter was read, and does not store it. A last line without one
// comes back with false: "a\nb" gives true with "a", then false with "b", so look at *line even on
// false.
bool GetlineFromStdioFile(FILE* file, std::string* line, char delimiter) {
  line->clear();
  for (;;) {
    // Kept as an int so that byte 0xff is not mistaken for EOF.
    const int c = std::fgetc(file);
    if (c == EOF) return false;
    if (static_cast<char>(c) == delimiter) return true;
    line->push_back(static_cast<char>(c));
  }
}

// *end_ptr is written only when a word is found; for null or blank text it keeps its old value.
const char* ScanForFirstWord(const char* text, const char** end_ptr) {
  ABSL_RAW_CHECK(end_ptr != nullptr, "Precondition violated");
  if (text == nullptr) return nullptr;
  while (IsSpace(static_cast<unsigned char>(*text))) ++text;
  if (*text == '\0') return nullptr;
  const char* end = text + 1;
  while (*end != '\0' && !IsSpace(static_cast<unsigned char>(*end))) ++end;
  *end_ptr = end;
  return text;
}

namespace strings {

size_t RemoveLeadingWhitespace(absl::string_view* text) {
  size_t n = 0;
  while (n < text->size() && IsSpace((*text)[n])) ++n;
  text->remove_prefix(n);
  return n;
}

size_t RemoveTrailingWhitespace(absl::string_view* text) {
  size_t n = 0;
  while (n < text->size() && IsSpace((*text)[text->size() - 1 - n])) ++n;
  text->remove_suffix(n);
  return n;
}

// The leading pass runs first, so blank text is used up there and not counted twice.
size_t RemoveWhitespaceContext(absl::string_view* text) {
  const size_t leading = RemoveLeadingWhitespace(text);
  return leading + RemoveTrailingWhitespace(text);
}

// Removes everything through the first c, or the whole text if c is absent. The count does not
// tell these apart: with '=', both "ab=" and "abc" give 3.
size_t RemoveUntil(absl::string_view* text, char c) {
  const size_t pos = text->find(c);
  const size_t n = pos == absl::string_view::npos ? text->size() : pos + 1;
  text->remove_prefix(n);
  return n;
}

// Works on a local value, so both *text and *value stay unchanged when there are no digits or the
// number overflows.
bool ConsumeLeadingDigits(absl::string_view* text, uint64_t* value) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < text->size() && absl::ascii_isdigit(static_cast<unsigned char>((*text)[i])); ++i) {
    // 18446744073709551615 still fits; ending it in 6 instead overflows in the addition.
    if (__builtin_mul_overflow(v, uint64_t{10}, &v) ||
        __builtin_add_overflow(v, static_cast<uint64_t>((*text)[i] - '0'), &v)) {
      return false;
    }
  }
  if (i == 0) return false;
  text->remove_prefix(i);
  *value = v;
  return true;
}

absl::string_view ScanForFirstWord(absl::string_view text) {
  size_t start = 0;
  while (start < text.size() && IsSpace(text[start])) ++start;
  size_t end = start;
  while (end < text.size() && !IsSpace(text[end])) ++end;
  return text.substr(start, end - start);
}

// Returns the offset and length of the first line ending, so the next line starts at their sum.
// "a\r\nb" gives {1, 2}, a lone \r has length 1, and text without an ending gives its size and 0.
std::pair<size_t, size_t> FindEol(absl::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n') return {i, 1};
    if (s[i] == '\r') return {i, (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1};
  }
  return {s.size(), 0};
}

bool ContainsWhitespace(absl::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return IsSpace(c); });
}

// True for empty text, where ContainsWhitespace is false.
bool OnlyWhitespace(absl::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return IsSpace(c); });
}

// Accepts space through '~', so tabs and line breaks fail; empty text passes.
bool IsPrint(absl::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 32 && u <= 126;
  });
}

ptrdiff_t FindIgnoreCase(absl::string_view haystack, absl::string_view needle) {
  if (needle.empty()) return 0;
  if (needle.size() > haystack.size()) return -1;
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (CaseEqualN(haystack.data() + i, needle.data(), needle.size())) {
      return static_cast<ptrdiff_t>(i);
    }
  }
  return -1;
}

// The result views a, not b, so it lasts as long as a's data.
absl::string_view FindLongestCommonPrefix(absl::string_view a, absl::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t k = 0;
  while (k < n && a[k] == b[k]) ++k;
  return a.substr(0, k);
}

// Replaces in a single pass without searching inserted text again, so the pairs a -> b and b -> a
// turn "ab" into "ba".
std::string GlobalReplaceSubstrings(
    absl::string_view s,
    const std::vector<std::pair<absl::string_view, absl::string_view>>& replacements) {
  return absl::StrReplaceAll(s, replacements);
}

}  // namespace strings
