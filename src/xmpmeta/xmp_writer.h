// One-call writing of an XmpData into a JPEG given as bytes or a stream.
// Existing standard XMP is replaced; the JPEG's other sections are kept.
//
//   WriteLeftEyeAndXmpMeta(left_jpeg_bytes, "out.jpg", *xmp);
#ifndef XMPMETA_XMP_WRITER_H_
#define XMPMETA_XMP_WRITER_H_

#include <iosfwd>
#include <string>

#include "xmpmeta/xmp_data.h"

namespace xmpmeta {

bool WriteLeftEyeAndXmpMeta(const std::string& left_data, const std::string& filename,
                            const XmpData& xmp);
bool AddXmpMetaToJpegStream(std::istream* input, const XmpData& xmp, std::ostream* output);

}  // namespace xmpmeta

#endif  // XMPMETA_XMP_WRITER_H_
