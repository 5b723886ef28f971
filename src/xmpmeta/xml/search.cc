/*
 * Finds nodes in a libxml2 tree in document order without recursion. The short overloads pass an
 * empty prefix, and the document overload runs the node search from each top-level node. Returned
 * pointers belong to the tree. A miss gives null, and only the document form logs it, so looking
 * for an optional node below another stays quiet.
 */
#include "xmpmeta/xml/search.h"

#include <cstring>
#include <vector>

#include "xmpmeta/external/miniglog/glog/logging.h"

namespace xmpmeta {
namespace xml {
namespace {

bool Empty(const char* s) { return s == nullptr || s[0] == '\0'; }

bool Matches(const xmlNode* node, const char* prefix, const char* name) {
  if (!Empty(name) &&
      (node->name == nullptr || std::strcmp(reinterpret_cast<const char*>(node->name), name) != 0)) {
    return false;
  }
  // An element in a default namespace has a null prefix, so it cannot match a prefix asked for
  // here.
  if (!Empty(prefix)) {
    // Only element and attribute nodes carry a namespace pointer.
    if (node->type != XML_ELEMENT_NODE || node->ns == nullptr || node->ns->prefix == nullptr) {
      return false;
    }
    return std::strcmp(reinterpret_cast<const char*>(node->ns->prefix), prefix) == 0;
  }
  return true;
}

}  // namespace

xmlNode* DepthFirstSearch(xmlNode* node, const char* prefix, const char* name) {
  if (node == nullptr) {
    XMP_LOG(ERROR) << "XML node was null";
    return nullptr;
  }
  // An explicit stack: documents read from files may nest deeply.
  std::vector<xmlNode*> stack{node};
  std::vector<xmlNode*> children;
  while (!stack.empty()) {
    xmlNode* current = stack.back();
    stack.pop_back();
    if (Matches(current, prefix, name)) return current;
    // Entity and attribute-like nodes have no walkable element children.
    if (current->type != XML_ELEMENT_NODE && current->type != XML_DOCUMENT_NODE) continue;
    children.clear();
    for (xmlNode* child = current->children; child != nullptr; child = child->next) {
      children.push_back(child);
    }
    // Pushed in reverse so that the first child is popped next: for A with children B and C, and D
    // inside B, the visits run A, B, D, C.
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
  return nullptr;
}

xmlNode* DepthFirstSearch(xmlNode* node, const char* name) { return DepthFirstSearch(node, "", name); }

xmlNode* DepthFirstSearch(xmlDoc* doc, const char* prefix, const char* name) {
  if (doc == nullptr || doc->children == nullptr) {
    XMP_LOG(ERROR) << "XML doc was null or has no XML nodes";
    return nullptr;
  }
  // A comment or processing instruction may stand before the root element, and the node search
  // does not follow its start node's siblings.
  for (xmlNode* node = doc->children; node != nullptr; node = node->next) {
    if (xmlNode* found = DepthFirstSearch(node, prefix, name)) return found;
  }
  XMP_LOG(WARNING) << "No node matching " << (prefix ? prefix : "") << ":" << (name ? name : "")
                   << " was found";
  return nullptr;
}

xmlNode* DepthFirstSearch(xmlDoc* doc, const char* name) { return DepthFirstSearch(doc, "", name); }

}  // namespace xml
}  // namespace xmpmeta
