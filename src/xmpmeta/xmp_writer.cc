/*
 * Both functions take a JPEG through one XmpIo in a fixed order: read, set the XMP, write. The
 * first step to fail ends the call with false.
 */
#include "xmpmeta/xmp_writer.h"

#include <sstream>

#include "xmpmeta/external/miniglog/glog/logging.h"
#include "xmpmeta/xmp_io.h"

namespace xmpmeta {

bool WriteLeftEyeAndXmpMeta(const std::string& left_data, const std::string& filename,
                            const XmpData& xmp) {
  std::istringstream input(left_data);
  XmpIo io;
  // Default options, not the parser's metadata-only read, because the image must be written back
  // too.
  if (!io.ReadJpeg(&input, XmpIo::ReadOptions())) {
    XMP_LOG(ERROR) << "Error reading JPEG from in-memory data";
    return false;
  }
  if (!io.SetXmpData(xmp, false)) {
    XMP_LOG(ERROR) << "Error setting XMP data";
    return false;
  }
  // The filename is first used here, so a failed read or set leaves an existing file untouched.
  if (!io.WriteJpeg(filename)) {
    XMP_LOG(ERROR) << "Error writing JPEG to file: " << filename;
    return false;
  }
  return true;
}

bool AddXmpMetaToJpegStream(std::istream* input, const XmpData& xmp, std::ostream* output) {
  XmpIo io;
  if (!io.ReadJpeg(input, XmpIo::ReadOptions())) {
    XMP_LOG(ERROR) << "Error reading JPEG from input stream";
    return false;
  }
  if (!io.SetXmpData(xmp, false)) {
    XMP_LOG(ERROR) << "Error setting XMP data";
    return false;
  }
  // Likewise, output receives nothing until both earlier steps succeed.
  if (!io.WriteJpeg(output)) {
    XMP_LOG(ERROR) << "Error writing JPEG to output stream";
    return false;
  }
  return true;
}

}  // namespace xmpmeta
