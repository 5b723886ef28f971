// One-call reading of a JPEG's XMP from a file, a stream or bytes. Only the
// APP1 sections before the image data are read.
//
//   XmpData xmp;
//   if (ReadXmpHeader("photo.jpg", /*skip_extended=*/false, &xmp)) { ... }
#ifndef XMPMETA_XMP_PARSER_H_
#define XMPMETA_XMP_PARSER_H_

#include <iosfwd>
#include <string>

#include "xmpmeta/xmp_data.h"

namespace xmpmeta {

// Only names ending in .jpg or .jpeg (any case) are read.
bool ReadXmpHeader(const std::string& filename, bool skip_extended, XmpData* xmp);
bool ReadXmpHeader(std::istream* stream, bool skip_extended, XmpData* xmp);
bool ReadXmpFromMemory(const std::string& jpeg_contents, bool skip_extended, XmpData* xmp);

}  // namespace xmpmeta

#endif  // XMPMETA_XMP_PARSER_H_
