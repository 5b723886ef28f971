/*
 * Pins the exact results of the text helpers with literal inputs. Searches on C texts are compared
 * as pointers, so a match has to point into the caller's own text, at the expected offset. Helpers
 * that move a view or cursor are checked for what they leave behind as well as what they return,
 * and some cases feed one call's leftover to the next, so their order matters.
 */
#include "strings/util.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// One upper-case letter alone is CAPS_UPPER, not CAPS_FIRST. Only letters count: "X-ray" reads as
// X, r, a, y and is CAPS_FIRST, while "a1-B" reads as a, B and is mixed.
TEST(CaseTest, Capitalization) {
  struct Case {
    const char* text;
    CapsType want;
  };
  const Case cases[] = {{"hello", CAPS_LOWER}, {"HELLO", CAPS_UPPER}, {"Hello", CAPS_FIRST},
                        {"hELLO", CAPS_MIXED}, {"HeLLo", CAPS_MIXED}, {"A", CAPS_UPPER},
                        {"a", CAPS_LOWER},     {"123", CAPS_NOALPHA}, {"a1-B", CAPS_MIXED},
                        {"", CAPS_NOALPHA},    {"X-ray", CAPS_FIRST}};
  for (const Case& c : cases) EXPECT_EQ(GetCapitalization(c.text), c.want) << c.text;
}

TEST(CaseTest, CompareCopyAndTitlecase) {
  EXPECT_LT(CaseCompare("abc", "ABCD"), 0);
  EXPECT_EQ(CaseCompare("ABC", "abc"), 0);
  EXPECT_GT(CaseCompare("abd", "ABC"), 0);

  // Four bytes hold three characters and the NUL, so "ABCDEF" is cut to "abc".
  char buf[4];
  LowerStringToBuf("ABCDEF", buf, sizeof(buf));
  EXPECT_STREQ(buf, "abc");
  UpperStringToBuf("ab", buf, sizeof(buf));
  EXPECT_STREQ(buf, "AB");
  // The 'x' marker tells the two smallest sizes apart: size 1 overwrites it with the NUL, size 0
  // must leave it alone.
  buf[0] = 'x';
  LowerStringToBuf("ABC", buf, 1);
  EXPECT_STREQ(buf, "");
  buf[0] = 'x';
  LowerStringToBuf("ABC", buf, 0);
  EXPECT_EQ(buf[0], 'x');

  std::string s = "hello world-wide";
  TitlecaseString(&s, " -");
  EXPECT_EQ(s, "Hello World-Wide");

  StringPieceCaseHash hash;
  EXPECT_EQ(hash("AbC"), hash("aBc"));
  // Fixes the formula, not just case folding: 5 * 97 + 98 = 583 for "ab".
  EXPECT_EQ(hash("ab"), 5u * 'a' + 'b');
}

TEST(WhitespaceTest, TrimAndScan) {
  absl::string_view v = " \t key = v \r\n";
  // Three characters go from the front (blank, tab, blank) and three from the back (blank, \r,
  // \n).
  EXPECT_EQ(strings::RemoveWhitespaceContext(&v), 6u);
  EXPECT_EQ(v, "key = v");
  absl::string_view u = "a=b=c";
  EXPECT_EQ(strings::RemoveUntil(&u, '='), 2u);
  EXPECT_EQ(u, "b=c");
  // Without a '#' the whole rest, "b=c", is removed. The emptied view is used again below as the
  // input without digits.
  EXPECT_EQ(strings::RemoveUntil(&u, '#'), 3u);
  EXPECT_TRUE(u.empty());

  // This is 2^64 - 1, the largest value that fits. The next case is one higher, and its failure
  // must leave both the value and the view as they were.
  absl::string_view digits = "18446744073709551615x";
  uint64_t value = 0;
  EXPECT_TRUE(strings::ConsumeLeadingDigits(&digits, &value));
  EXPECT_EQ(value, 18446744073709551615ULL);
  EXPECT_EQ(digits, "x");
  absl::string_view too_big = "18446744073709551616";
  value = 7;
  EXPECT_FALSE(strings::ConsumeLeadingDigits(&too_big, &value));
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(too_big, "18446744073709551616");
  EXPECT_FALSE(strings::ConsumeLeadingDigits(&u, &value));

  const char* end = nullptr;
  const char* word = ScanForFirstWord("  first second", &end);
  ASSERT_NE(word, nullptr);
  EXPECT_EQ(std::string(word, end), "first");
  EXPECT_EQ(ScanForFirstWord(" \t ", &end), nullptr);
  EXPECT_EQ(ScanForFirstWord(nullptr, &end), nullptr);
  EXPECT_EQ(strings::ScanForFirstWord("  one two"), "one");
  EXPECT_TRUE(strings::ScanForFirstWord("   ").empty());

  // "\r\n" is a single ending of length 2, whereas a lone '\r' has length 1.
  EXPECT_EQ(strings::FindEol("ab\r\ncd"), std::make_pair(size_t{2}, size_t{2}));
  EXPECT_EQ(strings::FindEol("ab\rcd"), std::make_pair(size_t{2}, size_t{1}));
  EXPECT_EQ(strings::FindEol("abc"), std::make_pair(size_t{3}, size_t{0}));
  EXPECT_TRUE(strings::OnlyWhitespace(""));
  EXPECT_TRUE(strings::ContainsWhitespace("a\vb"));
  EXPECT_FALSE(strings::IsPrint("a\x7f"));
}

TEST(SearchTest, Views) {
  EXPECT_EQ(strings::FindIgnoreCase("Hello World", "WORLD"), 6);
  EXPECT_EQ(strings::FindIgnoreCase("abc", ""), 0);
  EXPECT_EQ(strings::FindIgnoreCase("abc", "abcd"), -1);
  EXPECT_EQ(strings::FindLongestCommonPrefix("abcd", "abzz"), "ab");
  EXPECT_EQ(FindNth("a,b,c", ',', 2), 3);
  EXPECT_EQ(FindNth("a,b,c", ',', 3), -1);
  EXPECT_EQ(FindNth("a,b,c", ',', 0), -1);
  EXPECT_EQ(ReverseFindNth("a,b,c", ',', 1), 3);
  // Matches start at 0, 1 and 2, since each search resumes one character further on rather than
  // behind the match.
  EXPECT_EQ(CountSubstring("aaaa", "aa"), 3);
}

TEST(SearchDeathTest, CountingTheEmptySubstringIsFatal) {
  // The parentheses are escaped twice, once for the C++ literal and once for the regular
  // expression matched against the dying process's output.
  EXPECT_DEATH(CountSubstring("abc", ""), "Check substring.length\\(\\) > 0 failed");
}

TEST(SearchTest, CTexts) {
  const char* hay = "hello world";
  EXPECT_EQ(strnstr(hay, "world", 11), hay + 6);
  // "world" ends at byte 11 (6 + 5), so a bound of 10 cuts off its last letter.
  EXPECT_EQ(strnstr(hay, "world", 10), nullptr);
  EXPECT_EQ(strnstr(hay, "", 0), hay);
  EXPECT_EQ(gstrcasestr(hay, "WORLD"), hay + 6);
  EXPECT_EQ(gstrncasestr(hay, "WORLD", 10), nullptr);
  const char* text = "xx Content-Type yy";
  EXPECT_EQ(gstrncasestr_split(text, "content", '-', "TYPE", 18), text + 3);
  EXPECT_EQ(gstrncasestr_split(text, "content", '_', "TYPE", 18), nullptr);
  // The match would take bytes 3 to 14, 7 + 1 + 4 characters, and so needs n to be at least 15.
  EXPECT_EQ(gstrncasestr_split(text, "content", '-', "TYPE", 14), nullptr);
  // With both sides null only the separator is left to find, here the blank at 2.
  EXPECT_EQ(gstrncasestr_split(text, nullptr, ' ', nullptr, 18), text + 2);
  EXPECT_EQ(gstrncasestr_split(text, "abc", ' ', "defgh", 8), nullptr);

  const char* alnum = "The Quick-Brown fox";
  EXPECT_EQ(strcasestr_alnum(alnum, "quickbrown"), alnum + 4);
  // The needle shrinks to "kbr", which matches from the 'k' at 8 across the hyphen. A needle with
  // no alphanumerics, as in the next case, matches at the start.
  EXPECT_EQ(strcasestr_alnum(alnum, "k b-r"), alnum + 8);
  EXPECT_EQ(strcasestr_alnum(alnum, "--"), alnum);
  EXPECT_EQ(strcasestr_alnum(alnum, "cat"), nullptr);

  const char* list = "a,bb,b";
  // The 'b's at 2 and 3 belong to the element "bb", so the first whole "b" is at 5.
  EXPECT_EQ(strstr_delimited(list, "b", ','), list + 5);
  EXPECT_EQ(strstr_delimited(list, "a", ','), list);
  EXPECT_EQ(strstr_delimited(list, "bb", ','), list + 2);
  EXPECT_EQ(strstr_delimited(list, "c", ','), nullptr);
  // Kept in a variable because two equal literals need not share an address.
  const char* single = "b";
  EXPECT_EQ(strstr_delimited(single, "b", ','), single);
  EXPECT_EQ(strstr_delimited(nullptr, "b", ','), nullptr);
  EXPECT_EQ(strstr_delimited(list, "", ','), list);

  const char* path = "a/b/c/d";
  // The slashes are at 1, 3 and 5. A count of 0 gives back the text itself, and AdjustedLastPos
  // falls back to 5 when asked for a ninth slash.
  EXPECT_EQ(strchrnth(path, '/', 2), path + 3);
  EXPECT_EQ(strchrnth(path, '/', 4), nullptr);
  EXPECT_EQ(strchrnth(path, '/', 0), path);
  EXPECT_EQ(AdjustedLastPos(path, '/', 1), path + 1);
  EXPECT_EQ(AdjustedLastPos(path, '/', 9), path + 5);
  EXPECT_EQ(AdjustedLastPos(nullptr, '/', 1), nullptr);
}

TEST(PrefixSuffixTest, BoundedCTexts) {
  const char* text = "Hello.TXT";
  // Prefix tests return the position behind the prefix, suffix tests the start of the suffix (9 -
  // 4 = 5).
  EXPECT_EQ(strnprefix(text, 9, "Hell", 4), text + 4);
  EXPECT_EQ(strnprefix(text, 3, "Hell", 4), nullptr);
  EXPECT_EQ(strncaseprefix(text, 9, "hELL", 4), text + 4);
  EXPECT_EQ(strnsuffix(text, 9, ".TXT", 4), text + 5);
  EXPECT_EQ(strnsuffix(text, 9, ".txt", 4), nullptr);
  EXPECT_EQ(strncasesuffix(text, 9, ".txt", 4), text + 5);
  EXPECT_EQ(strcasesuffix(text, ".Txt"), text + 5);
  EXPECT_EQ(strcasesuffix("a", "ab"), nullptr);
}

TEST(ReplaceSplitTest, Basics) {
  EXPECT_EQ(StringReplace("aaa", "a", "b", false), "baa");
  EXPECT_EQ(StringReplace("aaa", "a", "bb", true), "bbbbbb");
  // Replacing resumes behind each match, so "aaaa" holds two "aa" here, although CountSubstring
  // finds three.
  EXPECT_EQ(StringReplace("aaaa", "aa", "x", true), "xx");
  EXPECT_EQ(StringReplace("abc", "", "x", true), "abc");
  std::string appended = ">";
  StringReplace("abc", "b", "B", true, &appended);
  EXPECT_EQ(appended, ">aBc");
  EXPECT_EQ(strings::GlobalReplaceSubstrings("a&b<c", {{"&", "&amp;"}, {"<", "&lt;"}}),
            "a&amp;b&lt;c");

  std::vector<std::string> pieces = {"keep"};
  SplitStringUsing(",a,,b,", ",", &pieces);
  EXPECT_EQ(pieces, (std::vector<std::string>{"keep", "a", "b"}));
  pieces.clear();
  SplitStringUsing("a b;c", " ;", &pieces);
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b", "c"}));
  pieces.clear();
  // No delimiters: Abseil's any-character splitter then yields single characters.
  SplitStringUsing("abc", nullptr, &pieces);
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b", "c"}));

  // A writable array, because gstrsep puts a NUL over each delimiter. The cursor turns null with
  // the last token, and the call after that returns null, which is how a loop ends.
  char buf[] = "a,b;c";
  char* cursor = buf;
  EXPECT_STREQ(gstrsep(&cursor, ",;"), "a");
  EXPECT_STREQ(gstrsep(&cursor, ",;"), "b");
  EXPECT_STREQ(gstrsep(&cursor, ",;"), "c");
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(gstrsep(&cursor, ",;"), nullptr);

  struct Case {
    const char* in;
    int interval;
    const char* sep;
    const char* want;
  };
  // A separator goes in only where more text follows: "abcd" at 3 gets one before the 'd', "abc"
  // at 3 gets none. An interval of 0 changes nothing.
  const Case cases[] = {{"abcdef", 2, "-", "ab-cd-ef"}, {"abc", 3, "-", "abc"},
                        {"abcd", 3, "::", "abc::d"},   {"abc", 0, "-", "abc"},
                        {"abc", 1, "", "abc"},         {"", 1, "-", ""}};
  for (const Case& c : cases) {
    std::string s = c.in;
    UniformInsertString(&s, c.interval, c.sep);
    EXPECT_EQ(s, c.want) << c.in << " " << c.interval;
  }
}

TEST(IdentifierTest, CTextsAndViews) {
  EXPECT_TRUE(IsIdentifier("_a1"));
  EXPECT_FALSE(IsIdentifier("1a"));
  EXPECT_FALSE(IsIdentifier("a-b"));
  EXPECT_FALSE(IsIdentifier(""));
  const char* t = "abc def";
  EXPECT_EQ(AdvanceIdentifier(t), t + 3);
  absl::string_view v = "ab_9+x";
  EXPECT_TRUE(AdvanceIdentifier(&v));
  EXPECT_EQ(v, "+x");
  // The explicit view picks the view overload; a bare literal would go to the const char* one.
  EXPECT_FALSE(IsIdentifier(absl::string_view("ab cd")));
  EXPECT_TRUE(IsAscii("abc", 3));
  EXPECT_FALSE(IsAscii("a\x80", 2));
}

TEST(KeyOrderTest, SuccessorsAndSeparators) {
  // 0xff cannot be raised, so both trailing bytes are dropped and 'b' becomes 'c'. With nothing
  // but 0xff there is no successor.
  EXPECT_EQ(PrefixSuccessor("ab\xff\xff"), "ac");
  EXPECT_EQ(PrefixSuccessor("\xff\xff"), "");
  // The length of 3 keeps the trailing NUL, which is the successor's added byte.
  EXPECT_EQ(ImmediateSuccessor("ab"), std::string("ab\0", 3));
  struct Case {
    const char* start;
    const char* limit;
    const char* want;
  };
  // For "abcd" and "abzz" the first difference is 'c' against 'z', and 'c' + 1 is still below 'z',
  // giving "abd". For "abc" and "abd", 'c' + 1 equals the limit's byte, so start is kept. The last
  // literal is split because "\xffb" would read the 'b' as a hex digit.
  const Case cases[] = {{"abcd", "abzz", "abd"}, {"abc", "abd", "abc"}, {"ab", "abc", "ab"},
                        {"abcd", "abd", "abcd"}, {"a\xff" "b", "b", "a\xff" "b"}};
  for (const Case& c : cases) {
    std::string out;
    FindShortestSeparator(c.start, c.limit, &out);
    EXPECT_EQ(out, c.want) << c.start << " " << c.limit;
    EXPECT_GE(out, std::string(c.start));
  }
}

TEST(CTextTest, CopiesAndLines) {
  // The char[] form frees with delete[], matching how the copies are allocated.
  std::unique_ptr<char[]> a(strdup_with_new("hello"));
  EXPECT_STREQ(a.get(), "hello");
  std::unique_ptr<char[]> b(strndup_with_new("hello", 3));
  EXPECT_STREQ(b.get(), "hel");
  std::unique_ptr<char[]> c(strndup_with_new("hi", 5));
  EXPECT_STREQ(c.get(), "hi");
  EXPECT_EQ(strdup_with_new(nullptr), nullptr);

  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  // The last line has no newline, so the second read returns false yet still stores "y". A caller
  // that stops on false without looking at the line would lose it.
  std::fputs("x\ny", f);
  std::rewind(f);
  std::string line;
  EXPECT_TRUE(GetlineFromStdioFile(f, &line, '\n'));
  EXPECT_EQ(line, "x");
  EXPECT_FALSE(GetlineFromStdioFile(f, &line, '\n'));
  EXPECT_EQ(line, "y");
  std::fclose(f);
}

}  // namespace
