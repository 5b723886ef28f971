// RDF helpers of the XMP library: the first rdf:Description or rdf:Seq of a
// document, the n-th rdf:li of a list, an item's text, and a document as text.
//
//   xmlNode* description = GetFirstDescriptionElement(doc);
//   std::string text = XmlDocToString(doc);   // indented, with declaration
#ifndef XMPMETA_XML_UTILS_H_
#define XMPMETA_XML_UTILS_H_

#include <string>

#include <libxml/tree.h>

namespace xmpmeta {
namespace xml {

xmlNode* GetFirstDescriptionElement(xmlDoc* doc);
xmlNode* GetFirstSeqElement(xmlDoc* doc);
// The node itself when it is a Seq.
xmlNode* GetFirstSeqElement(xmlNode* node);
// The index-th (from 0) child named "li" of an rdf:Seq; null when absent.
xmlNode* GetElementAt(xmlNode* seq, int index);
// All text below an rdf:li; empty on failure.
std::string GetLiNodeContent(xmlNode* li);
// libxml2's formatted UTF-8 dump, XML declaration included.
std::string XmlDocToString(xmlDoc* doc);

}  // namespace xml
}  // namespace xmpmeta

#endif  // XMPMETA_XML_UTILS_H_
