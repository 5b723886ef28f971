// Identifiers and size limits of XMP inside JPEG files: the packet
// signatures, the root element, the extended-XMP pointer property.
#ifndef XMPMETA_XMP_CONST_H_
#define XMPMETA_XMP_CONST_H_

namespace xmpmeta {

struct XmpConst {
  static const char* Namespace();           // "adobe:ns:meta/"
  static const char* NamespacePrefix();     // "x"
  static const char* NodeName();            // "xmpmeta"
  static const char* AdobePropName();       // "xmptk"
  static const char* AdobePropValue();      // "Adobe XMP"
  static const char* NoteNamespace();       // the xmpNote schema URI
  static const char* Header();              // standard-XMP signature (28 bytes)
  static const char* ExtensionHeader();     // extended-XMP signature (34 bytes)
  static const char* HasExtensionPrefix();  // "xmpNote"
  static const char* HasExtension();        // "HasExtendedXMP"
  // The full-length and offset fields after the GUID of an extended chunk.
  static int ExtensionHeaderOffset();       // 8
  // Largest standard packet text.
  static int MaxBufferSize();               // 65502
  // Largest APP1 payload of one extended chunk, header included.
  static int ExtendedMaxBufferSize();       // 65458
};

}  // namespace xmpmeta

#endif  // XMPMETA_XMP_CONST_H_
