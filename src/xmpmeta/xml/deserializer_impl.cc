/*
 * Turns XML text under one libxml2 element into typed values. The scalar and base64 parsers get
 * their text from ReadText and differ in how they convert it, while arrays and list items go
 * through an rdf:Seq found below the element. Nothing here owns the tree: node_, the cached
 * list_node_ and child deserializers are raw pointers into it, so the document must outlive them.
 * A false result covers both a missing property and text that does not convert.
 */
#include "xmpmeta/xml/deserializer_impl.h"

#include <cstring>
#include <sstream>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "xmpmeta/base64.h"
#include "xmpmeta/external/miniglog/glog/logging.h"
#include "xmpmeta/xml/search.h"
#include "xmpmeta/xml/utils.h"

namespace xmpmeta {
namespace xml {
namespace {

// Whole-text stream extraction: leading white space is skipped, but the
// number must reach the end of the text.
template <typename T>
bool Extract(const std::string& text, T* value) {
  // For T = int, "1.5" stops at the dot with text left, so eof() is false; "2147483648" reaches
  // the end but overflows a 32-bit int and sets fail(). Both tests are needed. A rejected text may
  // still have changed *value.
  std::istringstream stream(text);
  stream >> *value;
  return stream.eof() && !stream.fail();
}

bool AttributeMatches(const xmlAttr* attr, const std::string& prefix, const std::string& name) {
  if (attr->name == nullptr || name != reinterpret_cast<const char*>(attr->name)) return false;
  if (prefix.empty()) return true;
  return attr->ns != nullptr && attr->ns->prefix != nullptr &&
         prefix == reinterpret_cast<const char*>(attr->ns->prefix);
}

// The element's text. One run of text (an embedded image's base64, tens of
// megabytes) is viewed in place; anything else is gathered into *storage.
std::string_view NodeText(xmlNodePtr node, std::string* storage) {
  const xmlNode* child = node->type == XML_ELEMENT_NODE ? node->children : nullptr;
  // The view points into the tree and is valid only while this text node is left alone. Nested
  // elements, CDATA sections, entity references and empty elements fail this test and take the
  // copying path.
  if (child != nullptr && child->next == nullptr && child->type == XML_TEXT_NODE) {
    return child->content != nullptr ? reinterpret_cast<const char*>(child->content) : "";
  }
  xmlChar* content = xmlNodeGetContent(node);
  storage->assign(content ? reinterpret_cast<const char*>(content) : "");
  if (content) xmlFree(content);
  return *storage;
}

bool IsDescription(const xmlNode* node) {
  return node->type == XML_ELEMENT_NODE && node->name != nullptr &&
         std::strcmp(reinterpret_cast<const char*>(node->name), "Description") == 0;
}

bool ReadAttribute(xmlNodePtr node, const std::string& prefix, const std::string& name,
                   std::string* storage, std::string_view* text) {
  for (xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
    if (!AttributeMatches(attr, prefix, name)) continue;
    // The 1 asks libxml2 to replace entities while joining the pieces of the value. An attribute
    // that is present but empty counts as found, with empty text, so no element is looked for
    // after it.
    xmlChar* value = xmlNodeListGetString(node->doc, attr->children, 1);
    storage->assign(value ? reinterpret_cast<const char*>(value) : "");
    if (value) xmlFree(value);
    *text = *storage;
    return true;
  }
  return false;
}

bool ReadElement(xmlNodePtr node, const std::string& prefix, const std::string& name,
                 std::string* storage, std::string_view* text) {
  // The search starts at node itself and goes to any depth, so a nested element can answer; the
  // first in document order wins.
  xmlNodePtr element = DepthFirstSearch(node, prefix.c_str(), name.c_str());
  if (element == nullptr) return false;
  *text = NodeText(element, storage);
  return true;
}

}  // namespace

DeserializerImpl::DeserializerImpl(const xmlNodePtr node) : node_(node) {}

// The order of the lookups sets precedence: an element under node_ wins over an attribute of a
// later sibling description. On failure *text is not set.
bool DeserializerImpl::ReadText(const std::string& prefix, const std::string& name,
                                std::string* storage, std::string_view* text) const {
  if (node_ == nullptr) return false;
  // An empty name means any element to DepthFirstSearch, so it is refused before it can return
  // unrelated text.
  if (name.empty()) {
    XMP_LOG(ERROR) << "Property not given";
    return false;
  }
  // Most properties are optional, and a writer may put one as an element
  // instead: neither is worth a word to the user.
  if (ReadAttribute(node_, prefix, name, storage, text)) return true;
  if (ReadElement(node_, prefix, name, storage, text)) return true;
  // One resource may be described by several sibling rdf:Description
  // elements (exiftool writes one per namespace): look in the later ones too.
  if (!IsDescription(node_)) return false;
  // Only later siblings are visited, so descriptions that come before node_ are not seen.
  for (xmlNodePtr next = node_->next; next != nullptr; next = next->next) {
    if (!IsDescription(next)) continue;
    if (ReadAttribute(next, prefix, name, storage, text) ||
        ReadElement(next, prefix, name, storage, text)) {
      return true;
    }
  }
  return false;
}

bool DeserializerImpl::ReadText(const std::string& prefix, const std::string& name,
                                std::string* text) const {
  std::string storage;
  std::string_view view;
  if (!ReadText(prefix, name, &storage, &view)) return false;
  // Equal pointers mean the text was gathered in storage, which can be moved out; otherwise it
  // lies in the document and must be copied.
  if (view.data() == storage.data()) {
    *text = std::move(storage);
  } else {
    text->assign(view);
  }
  return true;
}

bool DeserializerImpl::ParseString(const std::string& prefix, const std::string& name,
                                   std::string* value) const {
  return ReadText(prefix, name, value);
}

bool DeserializerImpl::ParseBoolean(const std::string& prefix, const std::string& name,
                                    bool* value) const {
  std::string text;
  if (!ReadText(prefix, name, &text)) return false;
  // Case is ignored but nothing is trimmed: "True" reads as true, while "1" or "true " returns
  // false and leaves *value alone.
  const std::string lower = ::absl::AsciiStrToLower(text);
  if (lower == "true") {
    *value = true;
    return true;
  }
  if (lower == "false") {
    *value = false;
    return true;
  }
  return false;
}

bool DeserializerImpl::ParseInt(const std::string& prefix, const std::string& name,
                                int* value) const {
  std::string text;
  return ReadText(prefix, name, &text) && Extract(text, value);
}

bool DeserializerImpl::ParseLong(const std::string& prefix, const std::string& name,
                                 long long* value) const {
  std::string text;
  return ReadText(prefix, name, &text) && Extract(text, value);
}

bool DeserializerImpl::ParseFloat(const std::string& prefix, const std::string& name,
                                  float* value) const {
  std::string text;
  return ReadText(prefix, name, &text) && Extract(text, value);
}

bool DeserializerImpl::ParseDouble(const std::string& prefix, const std::string& name,
                                   double* value) const {
  std::string text;
  return ReadText(prefix, name, &text) && Extract(text, value);
}

bool DeserializerImpl::ParseBase64(const std::string& prefix, const std::string& name,
                                   std::string* value) const {
  // The viewing form of ReadText lets a large payload held in one text node reach the decoder
  // without a copy.
  std::string storage;
  std::string_view text;
  return ReadText(prefix, name, &storage, &text) && DecodeBase64(text, value);
}

bool DeserializerImpl::ParseIntArrayBase64(const std::string& prefix, const std::string& name,
                                           std::vector<int>& values) const {
  std::string text;
  return ReadText(prefix, name, &text) && DecodeIntArrayBase64(text, values);
}

bool DeserializerImpl::ParseFloatArrayBase64(const std::string& prefix, const std::string& name,
                                             std::vector<float>& values) const {
  std::string text;
  return ReadText(prefix, name, &text) && DecodeFloatArrayBase64(text, values);
}

// Looks only at node_ and below, not in later sibling descriptions as ReadText does. A missing
// list logs twice, once for the list and once for its Seq.
xmlNodePtr DeserializerImpl::FindSeq(const std::string& prefix,
                                     const std::string& list_name) const {
  xmlNodePtr list = DepthFirstSearch(node_, prefix.c_str(), list_name.c_str());
  if (list == nullptr) XMP_LOG(WARNING) << "Node " << list_name << " not found";
  xmlNodePtr seq = list == nullptr ? nullptr : GetFirstSeqElement(list);
  if (seq == nullptr) XMP_LOG(ERROR) << "No rdf:Seq node found";
  return seq;
}

bool DeserializerImpl::ParseIntArray(const std::string& prefix, const std::string& list_name,
                                     std::vector<int>* values) const {
  xmlNodePtr seq = FindSeq(prefix, list_name);
  if (seq == nullptr) return false;
  // Cleared only once the Seq is found, so a missing list leaves the caller's values alone. Items
  // "1", "x", "3" stop at the second and return false with just 1 in the vector.
  values->clear();
  for (int i = 0;; ++i) {
    xmlNodePtr li = GetElementAt(seq, i);
    if (li == nullptr) return true;
    int value = 0;
    if (!Extract(GetLiNodeContent(li), &value)) {
      XMP_LOG(ERROR) << "Could not parse rdf:li node value to an integer";
      return false;
    }
    values->push_back(value);
  }
}

bool DeserializerImpl::ParseDoubleArray(const std::string& prefix, const std::string& list_name,
                                        std::vector<double>* values) const {
  xmlNodePtr seq = FindSeq(prefix, list_name);
  if (seq == nullptr) return false;
  values->clear();
  for (int i = 0;; ++i) {
    xmlNodePtr li = GetElementAt(seq, i);
    // Running out of items is the normal end, so a Seq without items succeeds with an empty
    // vector.
    if (li == nullptr) return true;
    double value = 0;
    if (!::absl::SimpleAtod(GetLiNodeContent(li), &value)) {
      XMP_LOG(ERROR) << "Could not parse rdf:li node value to a double";
      return false;
    }
    values->push_back(value);
  }
}

std::unique_ptr<Deserializer> DeserializerImpl::CreateDeserializer(
    const std::string& prefix, const std::string& child_name) const {
  if (child_name.empty()) {
    XMP_LOG(ERROR) << "Child name is empty";
    return nullptr;
  }
  xmlNodePtr child = DepthFirstSearch(node_, prefix.c_str(), child_name.c_str());
  if (child == nullptr) {
    XMP_LOG(ERROR) << "Could not find " << child_name << " node";
    return nullptr;
  }
  return std::make_unique<DeserializerImpl>(child);
}

std::unique_ptr<Deserializer> DeserializerImpl::CreateDeserializerFromListElementAt(
    const std::string& prefix, const std::string& list_name, int index) const {
  if (index < 0) {
    XMP_LOG(ERROR) << "Index must be greater than or equal to zero";
    return nullptr;
  }
  if (list_name.empty()) {
    XMP_LOG(ERROR) << "Parent name cannot be empty";
    return nullptr;
  }
  xmlNodePtr list;
  {
    // The last list found is kept, so reading items 0, 1 and 2 of one list searches the tree once.
    // This const method writes that member, hence the lock around check and update; the copy in
    // list lets the rest run unlocked. A failed search is repeated on the next call.
    std::lock_guard<std::mutex> lock(list_node_mutex_);
    if (list_node_ == nullptr || list_node_->name == nullptr ||
        list_name != reinterpret_cast<const char*>(list_node_->name)) {
      list_node_ = DepthFirstSearch(node_, prefix.c_str(), list_name.c_str());
    }
    list = list_node_;
  }
  if (list == nullptr) return nullptr;
  xmlNodePtr seq = GetFirstSeqElement(list);
  if (seq == nullptr) {
    XMP_LOG(ERROR) << "No rdf:Seq node found on " << list_name;
    return nullptr;
  }
  xmlNodePtr li = GetElementAt(seq, index);
  // An index past the end is not logged, so a caller can step through the indexes until null comes
  // back.
  if (li == nullptr) return nullptr;
  // The result stands on the rdf:li itself. Attributes of an item element inside it need a further
  // CreateDeserializer with the item's name.
  return std::make_unique<DeserializerImpl>(li);
}

}  // namespace xml
}  // namespace xmpmeta
