/*
 * Builds XMP elements and attributes in a libxml2 tree through one node and a map from prefix to
 * namespace object. FromDataAndSerializeNamespaces comes first: it declares the namespaces on the
 * node, and the writers and child serializers then only point at those declarations, since the
 * plain constructor declares nothing. CreateListSerializer gives a serializer on an rdf:Seq, where
 * CreateItemSerializer works and property and array writes are refused. The const methods still
 * change the tree, which owns the nodes appended to it.
 */
#include "xmpmeta/xml/serializer_impl.h"

#include <cstring>

#include "strings/numbers.h"
#include "xmpmeta/external/miniglog/glog/logging.h"
#include "xmpmeta/xml/const.h"

namespace xmpmeta {
namespace xml {
namespace {

// The pointer is good only while the string lives. Passing a temporary works because libxml2
// copies names and contents during the call.
const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }
const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

bool IsSeq(const xmlNode* node) {
  return node->name != nullptr &&
         std::strcmp(reinterpret_cast<const char*>(node->name), XmlConst::RdfSeq()) == 0;
}

// A null prefix is the default namespace, which clashes only with another default.
bool SamePrefix(const xmlNs* ns, const xmlNs* other) {
  if (ns->prefix == nullptr || other->prefix == nullptr) return ns->prefix == other->prefix;
  return xmlStrEqual(ns->prefix, other->prefix) != 0;
}

}  // namespace

SerializerImpl::SerializerImpl(const std::unordered_map<std::string, xmlNsPtr>& namespaces,
                               xmlNodePtr node)
    : node_(node), namespaces_(namespaces) {
  // The next check reads node_->name, so this FATAL log must not return. The map is a copy, so
  // entries changed later do not reach the caller's map.
  if (node_ == nullptr) XMP_LOG(FATAL) << "Check failed: node_ != nullptr Node cannot be null";
  if (node_->name == nullptr) {
    XMP_LOG(FATAL) << "Check failed: node_->name != nullptr Name in the XML node cannot be null";
  }
}

std::unique_ptr<Serializer> SerializerImpl::FromDataAndSerializeNamespaces(
    const std::unordered_map<std::string, xmlNsPtr>& namespaces, xmlNodePtr node) {
  auto serializer = std::make_unique<SerializerImpl>(namespaces, node);
  if (!serializer->SerializeNamespaces()) {
    XMP_LOG(ERROR) << "Could not serialize namespaces";
    return nullptr;
  }
  return serializer;
}

// On success each map entry points to a declaration on node_ or an ancestor. Objects not declared
// before are either linked into the tree or freed, so the caller must not free them afterwards.
bool SerializerImpl::SerializeNamespaces() {
  if (namespaces_.empty()) return true;
  if (node_->ns == nullptr) return false;
  // The declaration `ns` would clash with or duplicate: the object itself when
  // it is already declared here or on an ancestor, else a declaration of the
  // same prefix on this node.
  auto declared = [this](const xmlNs* ns) -> xmlNsPtr {
    // Ancestors are compared by object only, because an inner element may bind a prefix anew: a
    // parent's P for URI A does not stop node_ from declaring P for URI B. Only a second P on
    // node_ itself would clash.
    for (xmlNodePtr n = node_; n != nullptr && n->type == XML_ELEMENT_NODE; n = n->parent) {
      for (xmlNsPtr d = n->nsDef; d != nullptr; d = d->next) {
        if (d == ns) return d;
      }
    }
    for (xmlNsPtr d = node_->nsDef; d != nullptr; d = d->next) {
      if (SamePrefix(d, ns)) return d;
    }
    return nullptr;
  };
  // Check everything before linking anything, so a refusal leaves both the
  // node and the map's objects as they were.
  for (const auto& entry : namespaces_) {
    const xmlNs* ns = entry.second;
    if (ns == nullptr || ns->href == nullptr) {
      XMP_LOG(FATAL) << "Check failed: entry.second->href != nullptr Namespace href cannot be null";
    }
    const xmlNs* existing = declared(ns);
    // A second declaration of one prefix on an element makes the document
    // unreadable, so a prefix bound to another URI is refused.
    if (existing != nullptr && existing != ns &&
        (existing->href == nullptr || !xmlStrEqual(existing->href, ns->href))) {
      XMP_LOG(ERROR) << "Namespace prefix " << entry.first
                     << " is already declared with another URI";
      return false;
    }
  }
  for (auto& entry : namespaces_) {
    xmlNsPtr ns = entry.second;
    xmlNsPtr existing = declared(ns);
    if (existing == ns) continue;
    if (existing != nullptr) {
      // Same prefix and URI declared by an earlier write: reuse it.
      xmlFreeNs(ns);
      // Later writes take their xmlNs from this map, so the entry must move from the freed object
      // to the surviving one.
      entry.second = existing;
      continue;
    }
    // An old link would drag other declarations into this element's list. Appending at the tail
    // keeps those already there.
    ns->next = nullptr;
    xmlNsPtr* tail = &node_->nsDef;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = ns;
  }
  return true;
}

bool SerializerImpl::WriteBoolProperty(const std::string& prefix, const std::string& name,
                                       bool value) const {
  return WriteProperty(prefix, name, value ? "true" : "false");
}

bool SerializerImpl::WriteProperty(const std::string& prefix, const std::string& name,
                                   const std::string& value) const {
  if (IsSeq(node_)) {
    XMP_LOG(ERROR) << "Cannot write a property on an rdf:Seq node";
    return false;
  }
  if (name.empty()) {
    XMP_LOG(ERROR) << "Property name is empty";
    return false;
  }
  xmlNsPtr ns = nullptr;
  if (!prefix.empty()) {
    // The key only finds the object; the prefix that appears in the XML is the object's own.
    auto it = namespaces_.find(prefix);
    if (it == namespaces_.end()) {
      XMP_LOG(ERROR) << "No namespace found for prefix " << prefix;
      return false;
    }
    ns = it->second;
  }
  // libxml2 identifies the attribute by local name and namespace URI, so a second write of a
  // property replaces the first. A null ns gives an unprefixed attribute.
  xmlSetNsProp(node_, ns, X(name), X(value));
  return true;
}

// Runs before AppendList so that a refusal adds nothing to the tree and the at() lookups there
// find their keys. An empty vector is refused too, so an array write does not leave a list without
// items.
bool SerializerImpl::CheckArray(const std::string& prefix, const std::string& array_name,
                                bool empty) const {
  if (IsSeq(node_)) {
    XMP_LOG(ERROR) << "Cannot write a property on an rdf:Seq node";
    return false;
  }
  if (empty) {
    XMP_LOG(WARNING) << "No values to write";
    return false;
  }
  auto rdf = namespaces_.find(XmlConst::RdfPrefix());
  if (rdf == namespaces_.end() || rdf->second == nullptr) {
    XMP_LOG(ERROR) << "No RDF prefix found";
    return false;
  }
  if (!prefix.empty() && namespaces_.count(prefix) == 0) {
    XMP_LOG(ERROR) << "No namespace found for " << prefix;
    return false;
  }
  if (array_name.empty()) {
    XMP_LOG(ERROR) << "Parent name cannot be empty";
    return false;
  }
  return true;
}

// Appends <prefix:list_name><rdf:Seq/></prefix:list_name> and returns the Seq.
xmlNodePtr SerializerImpl::AppendList(const std::string& prefix,
                                      const std::string& list_name) const {
  // at() throws on an unknown key, so callers check both prefixes first. Each call adds another
  // list, even under a name already present, and a reader searching by name gets the first.
  xmlNsPtr ns = prefix.empty() ? nullptr : namespaces_.at(prefix);
  xmlNodePtr list = xmlNewNode(ns, X(list_name));
  xmlAddChild(node_, list);
  xmlNodePtr seq = xmlNewNode(namespaces_.at(XmlConst::RdfPrefix()), X(XmlConst::RdfSeq()));
  xmlAddChild(list, seq);
  return seq;
}

bool SerializerImpl::WriteIntArray(const std::string& prefix, const std::string& array_name,
                                   const std::vector<int>& values) const {
  if (!CheckArray(prefix, array_name, values.empty())) return false;
  xmlNodePtr seq = AppendList(prefix, array_name);
  xmlNsPtr rdf = namespaces_.at(XmlConst::RdfPrefix());
  // Values 3 and 7 become two rdf:li items in that order, which is the order the reader's index
  // follows.
  for (int value : values) {
    xmlNodePtr li = xmlNewNode(rdf, X(XmlConst::RdfLi()));
    xmlNodeAddContent(li, X(std::to_string(value)));
    xmlAddChild(seq, li);
  }
  return true;
}

bool SerializerImpl::WriteDoubleArray(const std::string& prefix, const std::string& array_name,
                                      const std::vector<double>& values) const {
  if (!CheckArray(prefix, array_name, values.empty())) return false;
  xmlNodePtr seq = AppendList(prefix, array_name);
  xmlNsPtr rdf = namespaces_.at(XmlConst::RdfPrefix());
  for (double value : values) {
    xmlNodePtr li = xmlNewNode(rdf, X(XmlConst::RdfLi()));
    xmlNodeAddContent(li, X(::strings::RoundTripFtoa(static_cast<float>(value))));
    xmlAddChild(seq, li);
  }
  return true;
}

std::unique_ptr<Serializer> SerializerImpl::CreateSerializer(const std::string& prefix,
                                                             const std::string& node_name) const {
  if (node_name.empty()) {
    XMP_LOG(ERROR) << "Node name is empty";
    return nullptr;
  }
  xmlNsPtr ns = nullptr;
  if (!prefix.empty()) {
    auto it = namespaces_.find(prefix);
    if (it == namespaces_.end()) {
      XMP_LOG(ERROR) << "Prefix " << prefix << " not found in prefix list";
      return nullptr;
    }
    ns = it->second;
  }
  xmlNodePtr child = xmlNewNode(ns, X(node_name));
  xmlAddChild(node_, child);
  // The child gets a copy of the map but declares nothing, so it relies on the declarations on
  // node_ or above.
  return std::make_unique<SerializerImpl>(namespaces_, child);
}

std::unique_ptr<Serializer> SerializerImpl::CreateListSerializer(
    const std::string& prefix, const std::string& list_name) const {
  auto rdf = namespaces_.find(XmlConst::RdfPrefix());
  if (rdf == namespaces_.end() || rdf->second == nullptr) {
    XMP_LOG(ERROR) << "No RDF prefix namespace found";
    return nullptr;
  }
  if (!prefix.empty() && namespaces_.count(prefix) == 0) {
    XMP_LOG(ERROR) << "No namespace found for " << prefix;
    return nullptr;
  }
  // The new serializer stands on the Seq, not on the named element, so the next call on it is
  // CreateItemSerializer.
  return std::make_unique<SerializerImpl>(namespaces_, AppendList(prefix, list_name));
}

std::unique_ptr<Serializer> SerializerImpl::CreateItemSerializer(
    const std::string& prefix, const std::string& item_name) const {
  auto rdf = namespaces_.find(XmlConst::RdfPrefix());
  if (rdf == namespaces_.end() || rdf->second == nullptr) {
    XMP_LOG(ERROR) << "No RDF prefix namespace found";
    return nullptr;
  }
  xmlNsPtr ns = nullptr;
  if (!prefix.empty()) {
    auto it = namespaces_.find(prefix);
    if (it == namespaces_.end()) {
      XMP_LOG(ERROR) << "No namespace found for " << prefix;
      return nullptr;
    }
    ns = it->second;
  }
  // Checked before any node is made, so a refused call leaves no stray rdf:li behind.
  if (!IsSeq(node_)) {
    XMP_LOG(ERROR) << "No rdf:Seq node for serializing this item";
    return nullptr;
  }
  xmlNodePtr li = xmlNewNode(rdf->second, X(XmlConst::RdfLi()));
  xmlAddChild(node_, li);
  xmlNodePtr item = xmlNewNode(ns, X(item_name));
  xmlAddChild(li, item);
  // The result stands on the item, not on its rdf:li, so a later WriteProperty puts its attribute
  // at rdf:Seq / rdf:li / item_name.
  return std::make_unique<SerializerImpl>(namespaces_, item);
}

}  // namespace xml
}  // namespace xmpmeta
