/*
 * Supplies the strings and limits by which XMP is written and recognised in JPEG sections. The
 * signatures are returned without the NUL that follows them in a file; xmp_io.cc appends it.
 */
#include "xmpmeta/xmp_const.h"

namespace xmpmeta {

const char* XmpConst::Namespace() { return "adobe:ns:meta/"; }
const char* XmpConst::NamespacePrefix() { return "x"; }
const char* XmpConst::NodeName() { return "xmpmeta"; }
const char* XmpConst::AdobePropName() { return "xmptk"; }
const char* XmpConst::AdobePropValue() { return "Adobe XMP"; }
const char* XmpConst::NoteNamespace() { return "http://ns.adobe.com/xmp/note/"; }
const char* XmpConst::Header() { return "http://ns.adobe.com/xap/1.0/"; }
const char* XmpConst::ExtensionHeader() { return "http://ns.adobe.com/xmp/extension/"; }
const char* XmpConst::HasExtensionPrefix() { return "xmpNote"; }
const char* XmpConst::HasExtension() { return "HasExtendedXMP"; }
int XmpConst::ExtensionHeaderOffset() { return 8; }
// With the 28-byte header and its NUL a payload reaches at most 65502 + 29 = 65531 bytes.
int XmpConst::MaxBufferSize() { return 65502; }
int XmpConst::ExtendedMaxBufferSize() { return 65458; }

}  // namespace xmpmeta
