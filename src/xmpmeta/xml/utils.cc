/*
 * Finds RDF elements by local name in a libxml2 tree and turns nodes or whole documents into
 * strings. The finders hand out pointers into the tree, which are valid as long as the document
 * is. The text functions copy libxml2's buffer into a std::string and release it with xmlFree.
 */
#include "xmpmeta/xml/utils.h"

#include <cstring>

#include "xmpmeta/external/miniglog/glog/logging.h"
#include "xmpmeta/xml/const.h"
#include "xmpmeta/xml/search.h"

namespace xmpmeta {
namespace xml {
namespace {

// Compares the local name without its prefix. Text and comment nodes carry the libxml2 names
// "text" and "comment", so they fail the match.
bool NameIs(const xmlNode* node, const char* name) {
  return node->name != nullptr && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

}  // namespace

xmlNode* GetFirstDescriptionElement(xmlDoc* doc) {
  // A section the file does not have (most have no extended one) has no
  // description: nothing to tell the user.
  if (doc == nullptr) return nullptr;
  return DepthFirstSearch(doc, XmlConst::RdfDescription());
}

xmlNode* GetFirstSeqElement(xmlDoc* doc) { return DepthFirstSearch(doc, XmlConst::RdfSeq()); }

xmlNode* GetFirstSeqElement(xmlNode* node) { return DepthFirstSearch(node, XmlConst::RdfSeq()); }

xmlNode* GetElementAt(xmlNode* seq, int index) {
  if (seq == nullptr || index < 0) {
    XMP_LOG(ERROR) << "Node was null or index was negative";
    return nullptr;
  }
  if (!NameIs(seq, XmlConst::RdfSeq())) {
    XMP_LOG(ERROR) << "Node is not an rdf:Seq node, was "
                   << (seq->name ? reinterpret_cast<const char*>(seq->name) : "");
    return nullptr;
  }
  int seen = 0;
  // Whitespace, comments and foreign elements do not advance the count: in " <rdf:li>a</rdf:li>
  // <rdf:li>b</rdf:li>" index 1 is b, although it is the fourth child.
  for (xmlNode* child = seq->children; child != nullptr; child = child->next) {
    if (!NameIs(child, XmlConst::RdfLi())) continue;
    if (seen == index) return child;
    ++seen;
  }
  return nullptr;
}

std::string GetLiNodeContent(xmlNode* li) {
  if (li == nullptr || !NameIs(li, XmlConst::RdfLi())) {
    XMP_LOG(ERROR) << "Node is null or is not an rdf:li node";
    return "";
  }
  xmlChar* content = xmlNodeGetContent(li);
  if (content == nullptr) return "";
  std::string text(reinterpret_cast<const char*>(content));
  xmlFree(content);
  return text;
}

std::string XmlDocToString(xmlDoc* doc) {
  xmlChar* buffer = nullptr;
  int size = 0;
  // The last argument asks for indentation; buffer stays null when the dump fails.
  xmlDocDumpFormatMemoryEnc(doc, &buffer, &size, XmlConst::EncodingStr(), 1);
  if (buffer == nullptr) return "";
  std::string text(reinterpret_cast<const char*>(buffer), size > 0 ? static_cast<size_t>(size) : 0);
  xmlFree(buffer);
  return text;
}

}  // namespace xml
}  // namespace xmpmeta
