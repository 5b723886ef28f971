/*
 * Runs XPathUtil against small literal documents and checks values, status messages and what a
 * failed call leaves behind. The fixture parses kDoc into a new utility for each test, so a
 * current node set in one test cannot reach the next. The standalone tests build their own
 * utilities because they vary the document, the parser options or the parse call. Queries go
 * through the Safe forms where the status matters and through the plain forms where the result
 * alone is enough.
 */
#include "xml/xpath_util.h"

#include <cstdint>
#include <string>

#include <libxml/parser.h>

#include "gtest/gtest.h"

namespace {

// The expected values depend on this shape: <a> holds text before its child <b>, <e/> has no child
// at all, and 2.5 and 3.5 are ties that round in opposite directions.
constexpr char kDoc[] = "<root><a>x<b>in-a</b></a><e/><n>2.5</n><m>3.5</m></root>";

class XPathUtilTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no query runs without a document.
  void SetUp() override { ASSERT_TRUE(xpath_.InitFromString(kDoc)); }
  XPathUtil xpath_;
};

TEST_F(XPathUtilTest, TypedEvaluationChecksTheResultType) {
  std::string text = "unchanged";
  util::StatusOr<bool> stored = xpath_.SafeEvaluateAsString("string(//b)", &text);
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored.value());
  EXPECT_EQ(text, "in-a");

  // Type 1 is libxml2's node set. A match is not converted to text implicitly; the expression has
  // to call string() itself, as above.
  util::StatusOr<bool> node_set = xpath_.SafeEvaluateAsString("//a", &text);
  EXPECT_FALSE(node_set.ok());
  EXPECT_EQ(node_set.status().message(), "Incorrect result type 1");
  EXPECT_FALSE(xpath_.EvaluateAsString("//a", &text));

  // An empty node set is no type error: the status is OK, the value is false and the output keeps
  // its old text.
  text = "unchanged";
  util::StatusOr<bool> empty = xpath_.SafeEvaluateAsString("//missing", &text);
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty.value());
  EXPECT_EQ(text, "unchanged");

  bool flag = false;
  EXPECT_TRUE(xpath_.EvaluateAsBool("count(//a) = 1", &flag));
  EXPECT_TRUE(flag);
}

// Ties go to the even neighbour: 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2. Rounding half away
// from zero would give 3 and -3 and fail here.
TEST_F(XPathUtilTest, IntegersRoundHalfToEven) {
  struct Case {
    const char* expression;
    int64_t want;
  } cases[] = {{"count(//a)", 1}, {"number(//n)", 2}, {"number(//m)", 4}, {"-2.5", -2}};
  for (const Case& c : cases) {
    // No case expects -99, so an output that was never written shows up as a mismatch.
    int64_t value = -99;
    EXPECT_TRUE(xpath_.EvaluateAsInt64(c.expression, &value)) << c.expression;
    EXPECT_EQ(value, c.want) << c.expression;
  }
  // NaN and numbers beyond 64 bits have no integer value.
  int64_t value = 7;
  EXPECT_FALSE(xpath_.EvaluateAsInt64("number('x')", &value));
  EXPECT_FALSE(xpath_.EvaluateAsInt64("1e30", &value));
  // Still 7 after both refusals: a number that cannot be converted leaves the output alone.
  EXPECT_EQ(value, 7);
}

TEST_F(XPathUtilTest, InvalidExpressionsAreRefusedExceptForNumbers) {
  std::string text;
  util::StatusOr<bool> bad = xpath_.SafeEvaluateAsString("1 +", &text);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "Invalid XPath expression: 1 +");
  double number = 0;
  // The text that was an error for a string gives an OK status holding false here, so callers of
  // the numeric forms cannot tell a malformed expression from a missing value.
  util::StatusOr<bool> as_double = xpath_.SafeEvaluateAsDouble("1 +", &number);
  ASSERT_TRUE(as_double.ok());
  EXPECT_FALSE(as_double.value());
  EXPECT_EQ(xpath_.SafeNumMatches("string(//a)").status().message(),
            "Returned object is not a nodeset.");
}

TEST_F(XPathUtilTest, FirstMatchContent) {
  EXPECT_EQ(xpath_.SafeGetFirstMatchContent("//b").value(), "in-a");
  // The first child of <a> is its text "x", not the text of <b>.
  EXPECT_EQ(xpath_.GetFirstMatchContent("//a"), "x");
  // A match without text is still a match.
  util::StatusOr<std::string> empty = xpath_.SafeGetFirstMatchContent("//e");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(), "");
  util::StatusOr<std::string> missing = xpath_.SafeGetFirstMatchContent("//missing");
  EXPECT_TRUE(util::IsNotFound(missing.status()));
  EXPECT_EQ(missing.status().message(), "No matching expression.");
  EXPECT_EQ(xpath_.GetFirstMatchContent("//missing"), "");

  std::string out;
  // The second call adds to what the first one left, which is why the text appears twice.
  EXPECT_TRUE(xpath_.AppendFirstMatchContent("//b", &out));
  EXPECT_TRUE(xpath_.AppendFirstMatchContent("//b", &out));
  EXPECT_EQ(out, "in-ain-a");

  // text() selects the text node, which has text of its own. Selecting the element <b> instead
  // yields an error status, although its child holds the same text.
  EXPECT_EQ(xpath_.GetFirstMatchIfText("//b/text()"), "in-a");
  EXPECT_FALSE(xpath_.SafeGetFirstMatchIfText("//b").ok());
  EXPECT_EQ(xpath_.NumMatches("//a | //b"), 2);
}

TEST_F(XPathUtilTest, CurrentNodeStartsRelativeExpressions) {
  // With no current node set, "b" finds nothing, since <b> lies deeper, inside <a>. Once <a> is
  // current, the same expression finds its child.
  EXPECT_EQ(xpath_.NumMatches("b"), 0);
  EXPECT_TRUE(xpath_.SetCurrentNodeToFirstMatch("//a"));
  EXPECT_EQ(xpath_.NumMatches("b"), 1);
  // A query does not move the current node.
  EXPECT_EQ(xpath_.GetFirstMatchContent("//e"), "");
  EXPECT_EQ(xpath_.NumMatches("b"), 1);
  // A failed move keeps the earlier current node, so "b" still matches under <a>.
  EXPECT_FALSE(xpath_.SetCurrentNodeToFirstMatch("//missing"));
  EXPECT_EQ(xpath_.NumMatches("b"), 1);
  xpath_.ClearCurrentNode();
  EXPECT_EQ(xpath_.NumMatches("b"), 0);
}

TEST(XPathUtilStandaloneTest, NamespacesBelongToOneDocument) {
  const std::string xml =
      "<r xmlns:s=\"http://example.com/s\"><s:mode>left-right</s:mode></r>";
  XPathUtil xpath;
  ASSERT_TRUE(xpath.InitFromString(xml));
  // The xmlns:s declaration inside the document does not make the prefix usable in expressions;
  // until it is registered the whole expression is invalid.
  EXPECT_EQ(xpath.SafeNumMatches("//s:mode").status().message(),
            "Invalid XPath expression: //s:mode");
  ASSERT_TRUE(xpath.RegisterNamespace("s", "http://example.com/s"));
  EXPECT_EQ(xpath.GetFirstMatchContent("//s:mode"), "left-right");
  // Parsing again, even the same text, drops the registration, so callers must register their
  // prefixes after each parse.
  ASSERT_TRUE(xpath.InitFromString(xml));
  EXPECT_FALSE(xpath.SafeNumMatches("//s:mode").ok());
  // A failed parse also discards the document held before it.
  EXPECT_FALSE(xpath.InitFromString("<unclosed>"));
  EXPECT_FALSE(xpath.IsInitialized());
}

TEST(XPathUtilStandaloneTest, DocTypeSystemIdentifier) {
  XPathUtil with;
  ASSERT_TRUE(with.InitFromString(
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
      "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\"><html/>"));
  // The declaration carries a public and a system identifier; the second one is returned.
  EXPECT_EQ(with.GetDocTypeUri().value(), "http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd");
  XPathUtil without;
  ASSERT_TRUE(without.InitFromString("<html/>"));
  EXPECT_EQ(without.GetDocTypeUri().status().message(), "SystemID not found.");
}

TEST(XPathUtilStandaloneTest, RefusesEntitiesAndNeverFetches) {
  const char* const refused[] = {
      // Exponential expansion.
      "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
      "<r>&b;</r>",
      // An outside file.
      "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>&x;</r>",
      // A parameter entity from the network.
      "<!DOCTYPE r [<!ENTITY % p SYSTEM \"http://127.0.0.1:9/p.dtd\"> %p;]><r/>",
  };
  // Even when a caller asks for entity substitution and outside DTDs.
  for (const char* xml : refused) {
    // These two flags ask libxml2 to substitute entities and load external DTDs, so the refusal is
    // shown to hold whatever the caller passes.
    XPathUtil xpath(XPathUtilParserOptions{XML_PARSE_NOENT | XML_PARSE_DTDLOAD});
    EXPECT_FALSE(xpath.InitFromString(xml)) << xml;
  }
  // &amp; is predefined by XML and needs no declaration, so it is still decoded.
  XPathUtil predefined;
  ASSERT_TRUE(predefined.InitFromString("<r>a &amp; b</r>"));
  EXPECT_EQ(predefined.GetFirstMatchContent("/r"), "a & b");
}

TEST(XPathUtilStandaloneTest, ParsesHtml) {
  XPathUtil html;
  // The second <p> implicitly closes the first, which the HTML parser accepts and turns into two
  // elements.
  ASSERT_TRUE(html.InitFromHtmlString("<html><body><p>one<p>two</body></html>"));
  EXPECT_EQ(html.NumMatches("//p"), 2);
}

}  // namespace
