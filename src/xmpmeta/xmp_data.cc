/*
 * Builds empty XMP packets as libxml2 trees and manages the two that a record owns. Creating or
 * resetting a section frees the old tree, so node pointers taken from it become invalid. Namespace
 * objects made here start detached and become part of a tree when a serializer declares them.
 */
#include "xmpmeta/xmp_data.h"

#include "xmpmeta/xmp_const.h"
#include "xmpmeta/xml/const.h"

namespace xmpmeta {
namespace {

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

xmlDocPtr CreateXmpSection() {
  xmlDocPtr doc = xmlNewDoc(X(xml::XmlConst::Version()));
  xmlNodePtr root = xmlNewNode(nullptr, X(XmpConst::NodeName()));
  // Passing the node makes xmlNewNs declare the namespace on it, so the tree owns the object;
  // xmlSetNs then puts the element itself in it.
  xmlNsPtr root_ns = xmlNewNs(root, X(XmpConst::Namespace()), X(XmpConst::NamespacePrefix()));
  xmlSetNs(root, root_ns);
  xmlSetNsProp(root, root_ns, X(XmpConst::AdobePropName()), X(XmpConst::AdobePropValue()));
  xmlDocSetRootElement(doc, root);

  xmlNodePtr rdf = xmlNewNode(nullptr, X(xml::XmlConst::RdfNodeName()));
  xmlNsPtr rdf_ns = xmlNewNs(rdf, X(xml::XmlConst::RdfNodeNs()), X(xml::XmlConst::RdfPrefix()));
  xmlSetNs(rdf, rdf_ns);
  xmlAddChild(root, rdf);

  // The Description's own prefix-only namespace prints nothing but heads
  // the list that property sets append their declarations to.
  xmlNodePtr description = xmlNewNode(nullptr, X(xml::XmlConst::RdfDescription()));
  xmlNsPtr own = xmlNewNs(description, nullptr, X(xml::XmlConst::RdfPrefix()));
  xmlSetNs(description, own);
  // Uses the namespace of rdf:RDF, because the element's own one has no URI and a lookup of
  // rdf:about by URI would miss it.
  xmlSetNsProp(description, rdf_ns, X(xml::XmlConst::RdfAbout()), X(""));
  xmlAddChild(rdf, description);
  return doc;
}

}  // namespace

XmpData::XmpData() : standard_section_(nullptr), extended_section_(nullptr) {}

XmpData::~XmpData() { Reset(); }

std::unique_ptr<XmpData> XmpData::Create(bool with_extended) {
  auto xmp = std::make_unique<XmpData>();
  xmp->CreateStandardSection();
  if (with_extended) xmp->CreateExtendedSection();
  return xmp;
}

void XmpData::CreateStandardSection() {
  if (standard_section_ != nullptr) xmlFreeDoc(standard_section_);
  standard_section_ = CreateXmpSection();
}

void XmpData::CreateExtendedSection() {
  if (extended_section_ != nullptr) xmlFreeDoc(extended_section_);
  extended_section_ = CreateXmpSection();
}

// Nulling the pointers lets the destructor or another Reset run afterwards without freeing twice.
void XmpData::Reset() {
  if (standard_section_ != nullptr) xmlFreeDoc(standard_section_);
  if (extended_section_ != nullptr) xmlFreeDoc(extended_section_);
  standard_section_ = nullptr;
  extended_section_ = nullptr;
}

void PopulateNamespaceMap(const std::unordered_map<std::string, std::string>& uris,
                          std::unordered_map<std::string, xmlNsPtr>* namespaces) {
  for (const auto& entry : uris) {
    // Keeping an existing entry matters for ownership: overwriting its pointer would lose the
    // object.
    if (entry.second.empty() || namespaces->count(entry.first) != 0) continue;
    (*namespaces)[entry.first] = xmlNewNs(nullptr, X(entry.second.c_str()), X(entry.first.c_str()));
  }
}

}  // namespace xmpmeta
