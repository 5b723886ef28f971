// Depth-first (document pre-order) search for an element by local name and,
// optionally, namespace prefix. Prefixes match as strings, never by URI.
//
//   xmlNode* pano = DepthFirstSearch(doc, "GPano", "FullPanoWidthPixels");
//
// A null or empty prefix or name means "any". The start node itself counts.
#ifndef XMPMETA_XML_SEARCH_H_
#define XMPMETA_XML_SEARCH_H_

#include <libxml/tree.h>

namespace xmpmeta {
namespace xml {

xmlNode* DepthFirstSearch(xmlNode* node, const char* prefix, const char* name);
xmlNode* DepthFirstSearch(xmlNode* node, const char* name);
// Each top-level node of the document in order; the first hit.
xmlNode* DepthFirstSearch(xmlDoc* doc, const char* prefix, const char* name);
xmlNode* DepthFirstSearch(xmlDoc* doc, const char* name);

}  // namespace xml
}  // namespace xmpmeta

#endif  // XMPMETA_XML_SEARCH_H_
