/*
 * Filename and in-memory reads both end in the stream overload, which parses with a local XmpIo
 * and then fills the caller's XmpData.
 */
#include "xmpmeta/xmp_parser.h"

#include <fstream>
#include <sstream>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "xmpmeta/external/miniglog/glog/logging.h"
#include "xmpmeta/xmp_io.h"

namespace xmpmeta {
namespace {

constexpr char kJpgExtension[] = ".jpg";
constexpr char kJpegExtension[] = ".jpeg";

}  // namespace

bool ReadXmpHeader(std::istream* stream, bool skip_extended, XmpData* xmp) {
  XmpIo io;
  XmpIo::ReadOptions options;
  // The image data isn't needed to extract XMP, so the read is limited to metadata.
  options.read_meta_only = true;
  options.skip_extended = skip_extended;
  if (!io.ReadJpeg(stream, options)) {
    XMP_LOG(ERROR) << "Error reading JPEG from stream";
    return false;
  }
  // A false from here is not logged at this level; only the filename overload adds a message.
  return io.GetXmpData(xmp);
}

bool ReadXmpHeader(const std::string& filename, bool skip_extended, XmpData* xmp) {
  // Only the suffix test uses the lowered copy: "A.JPG" matches as "a.jpg", but is opened under
  // its original spelling.
  const std::string lower = ::absl::AsciiStrToLower(filename);
  if (!::absl::EndsWith(lower, kJpgExtension) && !::absl::EndsWith(lower, kJpegExtension)) {
    XMP_LOG(ERROR) << "XMP parse: only JPEG file is supported";
    return false;
  }
  // Binary mode prevents newline translation from altering JPEG bytes.
  std::ifstream file(filename, std::ios::binary);
  if (!file.is_open()) {
    XMP_LOG(ERROR) << "Could not open file: " << filename;
    return false;
  }
  if (!ReadXmpHeader(&file, skip_extended, xmp)) {
    XMP_LOG(ERROR) << "Error reading XMP header: " << filename;
    return false;
  }
  return true;
}

bool ReadXmpFromMemory(const std::string& jpeg_contents, bool skip_extended, XmpData* xmp) {
  std::istringstream stream(jpeg_contents);
  return ReadXmpHeader(&stream, skip_extended, xmp);
}

}  // namespace xmpmeta
