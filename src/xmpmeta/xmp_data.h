// One photo's XMP in memory: the standard packet and the optional extended
// packet, each a libxml2 document owned by the record.
//
//   auto xmp = XmpData::Create(/*with_extended=*/false);
//   WritePanolithMetaToXmp(gpano, xmp.get());   // fills the standard packet
//
// New documents are the empty packet x:xmpmeta > rdf:RDF > rdf:Description
// (rdf:about=""), to which property sets add namespaces and attributes.
#ifndef XMPMETA_XMP_DATA_H_
#define XMPMETA_XMP_DATA_H_

#include <memory>
#include <string>
#include <unordered_map>

#include <libxml/tree.h>

namespace xmpmeta {

class XmpData {
 public:
  XmpData();
  ~XmpData();
  XmpData(const XmpData&) = delete;
  XmpData& operator=(const XmpData&) = delete;

  static std::unique_ptr<XmpData> Create(bool with_extended);

  // Replace the document by a new empty packet (the old one is freed).
  void CreateStandardSection();
  void CreateExtendedSection();
  void Reset();

  bool HasStandardSection() const { return standard_section_ != nullptr; }
  bool HasExtendedSection() const { return extended_section_ != nullptr; }
  xmlDocPtr StandardSection() const { return standard_section_; }
  xmlDocPtr ExtendedSection() const { return extended_section_; }
  // A document stored through these becomes the record's.
  xmlDocPtr* MutableStandardSection() { return &standard_section_; }
  xmlDocPtr* MutableExtendedSection() { return &extended_section_; }

 private:
  xmlDocPtr standard_section_;
  xmlDocPtr extended_section_;
};

// Turns prefix -> URI into prefix -> new detached namespace object, skipping
// empty URIs and prefixes already present. The objects belong to nobody until
// a serializer declares them on a node of a document.
void PopulateNamespaceMap(const std::unordered_map<std::string, std::string>& uris,
                          std::unordered_map<std::string, xmlNsPtr>* namespaces);

}  // namespace xmpmeta

#endif  // XMPMETA_XMP_DATA_H_
