// The RDF vocabulary the XMP library's XML layer writes and looks for.
//
//   xmlNode* d = DepthFirstSearch(doc, XmlConst::RdfDescription());
#ifndef XMPMETA_XML_CONST_H_
#define XMPMETA_XML_CONST_H_

namespace xmpmeta {
namespace xml {

struct XmlConst {
  static const char* EncodingStr();   // "UTF-8"
  static const char* RdfAbout();      // "about"
  static const char* RdfDescription();
  static const char* RdfNodeName();   // "RDF"
  static const char* RdfNodeNs();     // the W3C RDF syntax namespace
  static const char* RdfPrefix();     // "rdf"
  static const char* RdfSeq();
  static const char* RdfLi();
  static const char* NsAttrName();    // "xmlns"
  static const char* Separator();     // ":"
  static const char* Version();       // "1.0"
};

}  // namespace xml
}  // namespace xmpmeta

#endif  // XMPMETA_XML_CONST_H_
