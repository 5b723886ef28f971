/*
 * Loads XML or HTML text into a libxml2 tree and answers XPath queries against it as strings,
 * booleans, numbers, match counts or node text. A load first drops the previous document, then
 * FinishInit stores the new tree and builds the XPath context that the queries share. Queries
 * evaluate through GetXPathValue or GetXPathNodeSet, while a keeper object puts the context's
 * current node back afterwards. The Safe methods report problems as a status; their plain
 * counterparts turn some of those into an empty answer and end the process on the rest. A document
 * must be loaded before namespaces are registered or queries run.
 */
#include "xml/xpath_util.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cmath>
#include <limits>

#include "absl/base/const_init.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "glog/logging.h"

namespace {

// Constant initialization makes the mutex usable while other globals are still being constructed,
// which kInitialized below relies on when its initializer locks it.
ABSL_CONST_INIT absl::Mutex initialize_mutex_(absl::kConstInit);

const bool kInitialized = [] {
  InitXPathUtil();
  return true;
}();

// Options that would reach the network, load outside files or expand
// entities are never passed to the parser.
constexpr int kForbiddenOptions =
    XML_PARSE_NOENT | XML_PARSE_DTDLOAD | XML_PARSE_DTDVALID | XML_PARSE_XINCLUDE | XML_PARSE_HUGE;
// These bits are added whatever the caller asked for: no network access, and no error or warning
// reports from the parser.
constexpr int kForcedOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

void IgnoreStructuredError(void*, xmlErrorPtr) {}

// Marks the parse as refused and stops it at the first entity declaration.
void RefuseEntityDecl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
  // The cast holds because libxml2 passes the parser context itself as the SAX user data unless
  // told otherwise.
  auto* parser = static_cast<xmlParserCtxtPtr>(ctx);
  // Any non-null value would serve as the mark; InitFromString only compares this field with null
  // after parsing.
  parser->_private = parser;
  xmlStopParser(parser);
}

// Entities declared with NDATA arrive through this separate callback. Passing nulls on is fine
// because RefuseEntityDecl reads nothing but ctx.
void RefuseUnparsedEntityDecl(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*,
                              const xmlChar*) {
  RefuseEntityDecl(ctx, nullptr, 0, nullptr, nullptr, nullptr);
}

// Sets the context's current node for the lifetime of a query and puts the
// old one back afterwards.
xmlXPathContext* CheckInitialized(xmlXPathContext* context) {
  CHECK(context != nullptr) << "XPathUtil used before a document was parsed";
  return context;
}

// Declare one before evaluating, so that the early error returns restore the node too.
// Construction ends the process if there is no context.
class CurrentNodeKeeper {
 public:
  explicit CurrentNodeKeeper(xmlXPathContext* context)
      : context_(CheckInitialized(context)), node_(context->node) {}
  ~CurrentNodeKeeper() {
    if (!keep_) context_->node = node_;
  }
  // Leaves the context's node as the query set it.
  void Keep() { keep_ = true; }

 private:
  // Must stay declared before node_: members are initialized in declaration order, so the null
  // check in CheckInitialized runs before context->node is read.
  xmlXPathContext* context_;
  xmlNodePtr node_;
  bool keep_ = false;
};

struct XPathObjectDeleter {
  void operator()(xmlXPathObject* object) const { xmlXPathFreeObject(object); }
};
using ScopedXPathObject = std::unique_ptr<xmlXPathObject, XPathObjectDeleter>;

// Copies the text, so the result outlives the libxml2 object it came from. Null becomes an empty
// string.
std::string ToString(const xmlChar* text) {
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

}  // namespace

// May be called repeatedly, since xmlInitParser does nothing once the library is set up; the lock
// keeps concurrent first calls apart.
void InitXPathUtil() {
  absl::MutexLock lock(&initialize_mutex_);
  xmlInitParser();
}

XPathUtil::XPathUtil() = default;

XPathUtil::XPathUtil(XPathUtilParserOptions options) : options_(options) {}

XPathUtil::~XPathUtil() { Reset(); }

// The context points into the document, so it is freed first. Nulling both pointers lets a later
// load or the destructor call this again without a double free.
void XPathUtil::Reset() {
  if (context_ != nullptr) xmlXPathFreeContext(context_);
  if (doc_ != nullptr) xmlFreeDoc(doc_);
  context_ = nullptr;
  doc_ = nullptr;
}

// Takes ownership of doc, which Reset later frees. A null doc returns false and leaves the object
// without a document.
bool XPathUtil::FinishInit(xmlDoc* doc) {
  if (doc == nullptr) return false;
  doc_ = doc;
  context_ = xmlXPathNewContext(doc_);
  CHECK(context_ != nullptr) << "Cannot create XPath context.";
  context_->error = &IgnoreStructuredError;
  return true;
}

// Returns true only for a well-formed document that declares no entities. Because Reset comes
// first, a failed load also loses the previous document.
bool XPathUtil::InitFromString(const std::string& xml) {
  (void)kInitialized;
  Reset();
  // libxml2 takes the length as an int, so a larger input would be cut or turn negative in the
  // cast below.
  if (xml.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  xmlParserCtxtPtr parser = xmlCreateMemoryParserCtxt(xml.data(), static_cast<int>(xml.size()));
  if (parser == nullptr) return false;
  // Masking comes before adding, so a caller passing XML_PARSE_NOENT | XML_PARSE_NOBLANKS keeps
  // only NOBLANKS, plus the forced bits.
  xmlCtxtUseOptions(parser, (options_.options & ~kForbiddenOptions) | kForcedOptions);
  parser->sax->entityDecl = &RefuseEntityDecl;
  parser->sax->unparsedEntityDecl = &RefuseUnparsedEntityDecl;
  // Cleared before parsing so that a non-null value afterwards can only mean an entity declaration
  // was refused.
  parser->_private = nullptr;
  xmlParseDocument(parser);
  xmlDoc* doc = parser->myDoc;
  // A tree may exist even when parsing failed, so the pointer alone proves nothing. For example,
  // <!DOCTYPE a [<!ENTITY e "x">]><a/> is refused through _private although e is never used.
  const bool ok = parser->wellFormed && parser->_private == nullptr && doc != nullptr;
  parser->myDoc = nullptr;
  xmlFreeParserCtxt(parser);
  if (!ok) {
    // Freeing the parser context does not free the tree, so a rejected one has to be released
    // here.
    if (doc != nullptr) xmlFreeDoc(doc);
    return false;
  }
  return FinishInit(doc);
}

// The HTML parser repairs broken markup, so true means that a tree was built, not that the input
// was valid.
bool XPathUtil::InitFromHtmlString(const std::string& html) {
  Reset();
  if (html.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  const int options = (options_.options & ~kForbiddenOptions) | HTML_PARSE_NONET |
                      HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING;
  return FinishInit(htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, nullptr,
                                   options));
}

// Reads the system identifier, not the public one: <!DOCTYPE a SYSTEM "a.dtd"> gives "a.dtd",
// while a document type without a system identifier gives NotFound.
util::StatusOr<std::string> XPathUtil::GetDocTypeUri() const {
  CHECK(IsInitialized());
  xmlDtdPtr dtd = xmlGetIntSubset(doc_);
  if (dtd == nullptr || dtd->SystemID == nullptr) {
    return util::NotFoundError("SystemID not found.");
  }
  return ToString(dtd->SystemID);
}

// The binding lives in the current context, so it is lost on the next load and must be registered
// again before a query uses the prefix.
bool XPathUtil::RegisterNamespace(const std::string& prefix, const std::string& uri) {
  CHECK(IsInitialized());
  return xmlXPathRegisterNs(context_, reinterpret_cast<const xmlChar*>(prefix.c_str()),
                            reinterpret_cast<const xmlChar*>(uri.c_str())) == 0;
}

// The caller owns the returned object and must free it with xmlXPathFreeObject. Evaluation
// failures, such as an unregistered prefix, give the same InvalidArgument status as syntax errors.
util::StatusOr<xmlXPathObject*> XPathUtil::GetXPathValue(const std::string& expression) const {
  CHECK(IsInitialized());
  xmlXPathObject* object =
      xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expression.c_str()), context_);
  if (object == nullptr) {
    return util::InvalidArgumentError(absl::StrCat("Invalid XPath expression: ", expression));
  }
  return object;
}

util::StatusOr<xmlXPathObject*> XPathUtil::GetXPathNodeSet(const std::string& expression) const {
  util::StatusOr<xmlXPathObject*> value = GetXPathValue(expression);
  if (!value.ok()) return value;
  if (value.value()->type != XPATH_NODESET) {
    // The error status carries no pointer, so the object has to be freed before returning.
    xmlXPathFreeObject(value.value());
    return util::FailedPreconditionError("Returned object is not a nodeset.");
  }
  return value;
}

namespace {

// libxml2 may represent an empty set by a null nodesetval or by a zero count, so both are tested.
bool EmptyNodeSet(const xmlXPathObject& object) {
  return object.type == XPATH_NODESET &&
         (object.nodesetval == nullptr || object.nodesetval->nodeNr == 0);
}

// The message holds the numeric xmlXPathObjectType; a number result, for instance, is reported as
// 3.
util::Status WrongType(const xmlXPathObject& object) {
  return util::FailedPreconditionError(
      absl::StrCat("Incorrect result type ", static_cast<int>(object.type)));
}

}  // namespace

// Does not convert: string(//a) yields a string, while //a yields a node set, giving false when
// empty and FailedPrecondition otherwise. The output is written only when the result is true.
util::StatusOr<bool> XPathUtil::SafeEvaluateAsString(const std::string& expression,
                                                     std::string* value) const {
  CurrentNodeKeeper keeper(context_);
  util::StatusOr<xmlXPathObject*> raw = GetXPathValue(expression);
  if (!raw.ok()) return raw.status();
  ScopedXPathObject object(raw.value());
  if (object->type == XPATH_STRING) {
    *value = ToString(object->stringval);
    return true;
  }
  if (EmptyNodeSet(*object)) return false;
  return WrongType(*object);
}

util::StatusOr<bool> XPathUtil::SafeEvaluateAsBool(const std::string& expression,
                                                   bool* value) const {
  CurrentNodeKeeper keeper(context_);
  util::StatusOr<xmlXPathObject*> raw = GetXPathValue(expression);
  if (!raw.ok()) return raw.status();
  ScopedXPathObject object(raw.value());
  if (object->type == XPATH_BOOLEAN) {
    *value = object->boolval != 0;
    return true;
  }
  if (EmptyNodeSet(*object)) return false;
  return WrongType(*object);
}

util::StatusOr<bool> XPathUtil::SafeEvaluateAsDouble(const std::string& expression,
                                                     double* value) const {
  CurrentNodeKeeper keeper(context_);
  util::StatusOr<xmlXPathObject*> raw = GetXPathValue(expression);
  if (!raw.ok()) return false;
  ScopedXPathObject object(raw.value());
  if (object->type == XPATH_NUMBER) {
    *value = object->floatval;
    return true;
  }
  if (EmptyNodeSet(*object)) return false;
  return WrongType(*object);
}

util::StatusOr<bool> XPathUtil::SafeEvaluateAsInt64(const std::string& expression,
                                                    int64_t* value) const {
  double number = 0;
  util::StatusOr<bool> stored = SafeEvaluateAsDouble(expression, &number);
  if (!stored.ok() || !stored.value()) return stored;
  // Numbers outside the 64-bit range (and NaN) have no integer value.
  const double rounded = std::nearbyint(number);
  // The upper bound is exclusive because 2^63 itself does not fit in int64_t. The test is negated
  // so that NaN, which fails both comparisons, is rejected before the cast.
  if (!(rounded >= -9223372036854775808.0 && rounded < 9223372036854775808.0)) return false;
  *value = static_cast<int64_t>(rounded);
  return true;
}

namespace {

// Plain forms of the typed evaluations: a failed precondition reads as no
// value, anything else is a programming error.
bool PlainEvaluation(const util::StatusOr<bool>& result) {
  if (result.ok()) return result.value();
  // Asking EvaluateAsString for count(//a) gives a number, hence FailedPrecondition and false; a
  // malformed expression there gives InvalidArgument and ends the process.
  CHECK(util::IsFailedPrecondition(result.status())) << result.status();
  return false;
}

}  // namespace

bool XPathUtil::EvaluateAsString(const std::string& expression, std::string* value) const {
  return PlainEvaluation(SafeEvaluateAsString(expression, value));
}

bool XPathUtil::EvaluateAsBool(const std::string& expression, bool* value) const {
  return PlainEvaluation(SafeEvaluateAsBool(expression, value));
}

bool XPathUtil::EvaluateAsDouble(const std::string& expression, double* value) const {
  return PlainEvaluation(SafeEvaluateAsDouble(expression, value));
}

bool XPathUtil::EvaluateAsInt64(const std::string& expression, int64_t* value) const {
  return PlainEvaluation(SafeEvaluateAsInt64(expression, value));
}

util::StatusOr<int> XPathUtil::SafeNumMatches(const std::string& expression) const {
  CurrentNodeKeeper keeper(context_);
  util::StatusOr<xmlXPathObject*> raw = GetXPathNodeSet(expression);
  if (!raw.ok()) return raw.status();
  ScopedXPathObject object(raw.value());
  return object->nodesetval == nullptr ? 0 : object->nodesetval->nodeNr;
}

// Ends the process if the expression is invalid or yields something other than a node set; no
// matches is simply 0.
int XPathUtil::NumMatches(const std::string& expression) const {
  util::StatusOr<int> result = SafeNumMatches(expression);
  CHECK(result.ok()) << result.status();
  return result.value();
}

// Shared by the content and text-only methods; own_text selects which. Text is added after
// whatever out already holds, and out is unchanged when the result is false or an error.
util::StatusOr<bool> XPathUtil::AppendFirstMatch(const std::string& expression, bool own_text,
                                                 std::string* out) const {
  CHECK(out != nullptr);
  CurrentNodeKeeper keeper(context_);
  util::StatusOr<xmlXPathObject*> raw = GetXPathNodeSet(expression);
  if (!raw.ok()) return raw.status();
  ScopedXPathObject object(raw.value());
  if (EmptyNodeSet(*object)) return false;
  xmlNodePtr node = object->nodesetval->nodeTab[0];
  if (own_text) {
    // Only the first match is examined, so a text node later in the set does not count.
    if (node->type != XML_TEXT_NODE && node->type != XML_CDATA_SECTION_NODE) return false;
    out->append(ToString(node->content));
    return true;
  }
  // Reads the first child only: for <p>one<b>two</b></p> it appends "one". An attribute's value is
  // also held in a child text node. A match without children still returns true and appends
  // nothing.
  if (node->children != nullptr) {
    xmlChar* content = xmlNodeGetContent(node->children);
    if (content != nullptr) {
      out->append(reinterpret_cast<const char*>(content));
      // xmlNodeGetContent returns a fresh allocation that belongs to the caller.
      xmlFree(content);
    }
  }
  return true;
}

util::StatusOr<bool> XPathUtil::SafeAppendFirstMatchContent(const std::string& expression,
                                                            std::string* out) const {
  return AppendFirstMatch(expression, false, out);
}

bool XPathUtil::AppendFirstMatchContent(const std::string& expression, std::string* out) const {
  util::StatusOr<bool> result = SafeAppendFirstMatchContent(expression, out);
  CHECK(result.ok()) << result.status();
  return result.value();
}

// Tells a missing node from an empty one: with no match the status is NotFound, while a matched
// <a/> gives an ok empty string.
util::StatusOr<std::string> XPathUtil::SafeGetFirstMatchContent(
    const std::string& expression) const {
  std::string text;
  util::StatusOr<bool> found = SafeAppendFirstMatchContent(expression, &text);
  if (!found.ok()) return found.status();
  if (!found.value()) return util::NotFoundError("No matching expression.");
  return text;
}

std::string XPathUtil::GetFirstMatchContent(const std::string& expression) const {
  util::StatusOr<std::string> result = SafeGetFirstMatchContent(expression);
  // NotFound is handled before the CHECK, so callers get an empty string both for no match and for
  // an empty match.
  if (!result.ok() && util::IsNotFound(result.status())) return std::string();
  CHECK(result.ok()) << result.status();
  return result.value();
}

util::StatusOr<bool> XPathUtil::SafeAppendFirstMatchIfText(const std::string& expression,
                                                           std::string* out) const {
  return AppendFirstMatch(expression, true, out);
}

bool XPathUtil::AppendFirstMatchIfText(const std::string& expression, std::string* out) const {
  util::StatusOr<bool> result = SafeAppendFirstMatchIfText(expression, out);
  CHECK(result.ok()) << result.status();
  return result.value();
}

// NotFound also covers a first match that is not text: //a selects elements and fails, whereas
// //a/text() can succeed.
util::StatusOr<std::string> XPathUtil::SafeGetFirstMatchIfText(
    const std::string& expression) const {
  std::string text;
  util::StatusOr<bool> found = SafeAppendFirstMatchIfText(expression, &text);
  if (!found.ok()) return found.status();
  if (!found.value()) return util::NotFoundError("No matching expression.");
  return text;
}

std::string XPathUtil::GetFirstMatchIfText(const std::string& expression) const {
  util::StatusOr<std::string> result = SafeGetFirstMatchIfText(expression);
  if (!result.ok() && util::IsNotFound(result.status())) return std::string();
  CHECK(result.ok()) << result.status();
  return result.value();
}

// Later relative expressions start from the chosen node. With no match or an error, the keeper
// restores the previous node.
util::StatusOr<bool> XPathUtil::SafeSetCurrentNodeToFirstMatch(const std::string& expression) {
  CurrentNodeKeeper keeper(context_);
  util::StatusOr<xmlXPathObject*> raw = GetXPathNodeSet(expression);
  if (!raw.ok()) return raw.status();
  ScopedXPathObject object(raw.value());
  if (EmptyNodeSet(*object)) return false;
  // The result object is freed on return, but that releases only the set; the tree nodes belong to
  // the document and last until Reset.
  context_->node = object->nodesetval->nodeTab[0];
  keeper.Keep();
  return true;
}

bool XPathUtil::SetCurrentNodeToFirstMatch(const std::string& expression) {
  util::StatusOr<bool> result = SafeSetCurrentNodeToFirstMatch(expression);
  CHECK(result.ok()) << result.status();
  return result.value();
}

// Returns to the state of a new context, which has no current node. Absolute paths still work
// because they start from the context's document.
void XPathUtil::ClearCurrentNode() {
  CHECK(IsInitialized());
  context_->node = nullptr;
}
