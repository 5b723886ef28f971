// XPath queries over one XML or HTML document held in memory (libxml2).
// The version-1 spherical metadata reader uses it to pick elements out of
// the RDF/XML of a video:
//
//   XPathUtil xpath;
//   if (!xpath.InitFromString(xml)) return ...;
//   xpath.RegisterNamespace("OSpherical", kOSphericalNamespace);
//   util::StatusOr<std::string> mode =
//       xpath.SafeGetFirstMatchContent("//OSpherical:StereoMode");
//
// Documents are parsed without network access, and a document that declares
// entities is refused, so no entity is ever expanded.
//
// Each query has a Safe form that reports every failure as a status, and a
// plain form that maps the expected failures to false or "" and treats the
// rest as a broken precondition (a fatal check). The plain forms are for
// fixed, known-good expressions only. Even const queries change and restore
// the current node, so one utility belongs to one thread at a time.
#ifndef XML_XPATH_UTIL_H_
#define XML_XPATH_UTIL_H_

#include <cstdint>
#include <string>

#include "util/task/status.h"
#include "util/task/statusor.h"

typedef struct _xmlDoc xmlDoc;
typedef struct _xmlXPathContext xmlXPathContext;
typedef struct _xmlXPathObject xmlXPathObject;

// Initialises libxml2's parser once per process; runs at load.
void InitXPathUtil();

// libxml2 parser-option bits passed to the parser (network access stays off
// whatever is given).
struct XPathUtilParserOptions {
  int options = 0;
};

class XPathUtil {
 public:
  XPathUtil();
  explicit XPathUtil(XPathUtilParserOptions options);
  ~XPathUtil();

  XPathUtil(const XPathUtil&) = delete;
  XPathUtil& operator=(const XPathUtil&) = delete;

  // Parses the text (replacing any earlier document, its namespaces and
  // current node); false when it does not parse.
  bool InitFromString(const std::string& xml);
  bool InitFromHtmlString(const std::string& html);
  bool IsInitialized() const { return doc_ != nullptr; }

  // The system identifier of the document type declaration; NOT_FOUND
  // "SystemID not found." without one.
  util::StatusOr<std::string> GetDocTypeUri() const;

  // Makes `prefix` usable in expressions; true when libxml2 accepted it.
  bool RegisterNamespace(const std::string& prefix, const std::string& uri);

  // The raw result; the caller releases it with xmlXPathFreeObject.
  // INVALID_ARGUMENT "Invalid XPath expression: ..." when it cannot be
  // evaluated.
  util::StatusOr<xmlXPathObject*> GetXPathValue(const std::string& expression) const;
  // As GetXPathValue, FAILED_PRECONDITION "Returned object is not a nodeset."
  // for another result type.
  util::StatusOr<xmlXPathObject*> GetXPathNodeSet(const std::string& expression) const;

  // Typed values: true when a value was stored, false for an empty node set;
  // FAILED_PRECONDITION "Incorrect result type N" for a result of another
  // type. An invalid expression reads as no value for the numeric forms.
  util::StatusOr<bool> SafeEvaluateAsString(const std::string& expression,
                                            std::string* value) const;
  util::StatusOr<bool> SafeEvaluateAsBool(const std::string& expression, bool* value) const;
  util::StatusOr<bool> SafeEvaluateAsDouble(const std::string& expression, double* value) const;
  // The number rounded to the nearest integer, ties to even.
  util::StatusOr<bool> SafeEvaluateAsInt64(const std::string& expression, int64_t* value) const;
  bool EvaluateAsString(const std::string& expression, std::string* value) const;
  bool EvaluateAsBool(const std::string& expression, bool* value) const;
  bool EvaluateAsDouble(const std::string& expression, double* value) const;
  bool EvaluateAsInt64(const std::string& expression, int64_t* value) const;

  // Number of nodes the expression selects.
  util::StatusOr<int> SafeNumMatches(const std::string& expression) const;
  int NumMatches(const std::string& expression) const;

  // Appends the text of the first match's first child; true when anything
  // matched (even without text).
  util::StatusOr<bool> SafeAppendFirstMatchContent(const std::string& expression,
                                                   std::string* out) const;
  bool AppendFirstMatchContent(const std::string& expression, std::string* out) const;
  // The text of the first match's first child; NOT_FOUND "No matching
  // expression." without a match.
  util::StatusOr<std::string> SafeGetFirstMatchContent(const std::string& expression) const;
  std::string GetFirstMatchContent(const std::string& expression) const;

  // Appends the first match's own text (a text node, say); true when text
  // was appended.
  util::StatusOr<bool> SafeAppendFirstMatchIfText(const std::string& expression,
                                                  std::string* out) const;
  bool AppendFirstMatchIfText(const std::string& expression, std::string* out) const;
  util::StatusOr<std::string> SafeGetFirstMatchIfText(const std::string& expression) const;
  std::string GetFirstMatchIfText(const std::string& expression) const;

  // Makes the first match the start of relative expressions; true when
  // something matched.
  util::StatusOr<bool> SafeSetCurrentNodeToFirstMatch(const std::string& expression);
  bool SetCurrentNodeToFirstMatch(const std::string& expression);
  void ClearCurrentNode();

 private:
  void Reset();
  bool FinishInit(xmlDoc* doc);
  util::StatusOr<bool> AppendFirstMatch(const std::string& expression, bool own_text,
                                        std::string* out) const;

  xmlDoc* doc_ = nullptr;
  xmlXPathContext* context_ = nullptr;
  XPathUtilParserOptions options_;
};

#endif  // XML_XPATH_UTIL_H_
