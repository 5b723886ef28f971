/*
 * Builds image and audio items from memory, from parsed XMP or from a JPEG file, and writes them
 * out again. The two classes share AddNamespace and SerializeItem, and differ in prefix, namespace
 * and the sections they read. The file variants fill an XmpData and pass it to the overload or
 * factory that takes one. When reading, a new object is filled property by property and dropped if
 * either one fails, so callers get both parts or an empty pointer.
 */
#include "xmpmeta/gimage.h"

#include "xmpmeta/base64.h"
#include "xmpmeta/external/miniglog/glog/logging.h"
#include "xmpmeta/xml/deserializer_impl.h"
#include "xmpmeta/xml/utils.h"
#include "xmpmeta/xmp_parser.h"

namespace xmpmeta {
namespace {

constexpr char kImagePrefix[] = "GImage";
constexpr char kImageHref[] = "http://ns.google.com/photos/1.0/image/";
constexpr char kAudioPrefix[] = "GAudio";
constexpr char kAudioHref[] = "http://ns.google.com/photos/1.0/audio/";
constexpr char kMime[] = "Mime";
constexpr char kData[] = "Data";

void AddNamespace(const char* prefix, const char* href,
                  std::unordered_map<std::string, std::string>* map) {
  if (map == nullptr) {
    XMP_LOG(ERROR) << "Namespace list or own namespace is null";
    return;
  }
  // emplace keeps an existing entry, so a prefix already in the map retains its old address.
  map->emplace(prefix, href);
}

bool SerializeItem(const char* prefix, const std::string& data, const std::string& mime,
                   xml::Serializer* standard, xml::Serializer* extended) {
  if (standard == nullptr || extended == nullptr) {
    XMP_LOG(ERROR) << "Serializer for standard section or extended section is null";
    return false;
  }
  std::string encoded;
  // Encoding comes before both writes, so a failure here leaves the two serializers untouched.
  // Empty data fails here too, as with an item that was default-constructed.
  if (!EncodeBase64(data, &encoded)) {
    XMP_LOG(WARNING) << "Data encoding failed";
    return false;
  }
  // Mime is written first, so when the Data write returns false the standard section already holds
  // Mime.
  if (!standard->WriteProperty(prefix, kMime, mime)) return false;
  return extended->WriteProperty(prefix, kData, encoded);
}

}  // namespace

std::unique_ptr<GImage> GImage::CreateFromData(const std::string& data, const std::string& mime) {
  if (data.empty() || mime.empty()) return nullptr;
  auto image = std::make_unique<GImage>();
  image->data_ = data;
  image->mime_ = mime;
  return image;
}

std::unique_ptr<GImage> GImage::FromXmp(const XmpData& xmp) {
  xml::DeserializerImpl standard(xml::GetFirstDescriptionElement(xmp.StandardSection()));
  xml::DeserializerImpl extended(xml::GetFirstDescriptionElement(xmp.ExtendedSection()));
  auto image = std::make_unique<GImage>();
  // The extended section is asked only after the standard one has failed.
  if (!standard.ParseString(kImagePrefix, kMime, &image->mime_) &&
      !extended.ParseString(kImagePrefix, kMime, &image->mime_)) {
    return nullptr;
  }
  // The order is reversed for Data, and the standard section is tried whatever made the first call
  // return false.
  if (!extended.ParseBase64(kImagePrefix, kData, &image->data_) &&
      !standard.ParseBase64(kImagePrefix, kData, &image->data_)) {
    return nullptr;
  }
  return image;
}

std::unique_ptr<GImage> GImage::FromJpegFile(const std::string& filename) {
  XmpData xmp;
  // An unreadable header and a header without a complete image both end in an empty pointer;
  // callers can't tell them apart.
  if (!ReadXmpHeader(filename, false, &xmp)) return nullptr;
  return FromXmp(xmp);
}

// Asks for Mime alone, so true does not promise that FromXmp succeeds: a packet with Mime but no
// Data is present and still yields an empty pointer.
bool GImage::IsPresent(const XmpData& xmp) {
  std::string mime;
  xml::DeserializerImpl standard(xml::GetFirstDescriptionElement(xmp.StandardSection()));
  if (standard.ParseString(kImagePrefix, kMime, &mime)) return true;
  xml::DeserializerImpl extended(xml::GetFirstDescriptionElement(xmp.ExtendedSection()));
  return extended.ParseString(kImagePrefix, kMime, &mime);
}

bool GImage::IsPresent(const std::string& filename) {
  XmpData xmp;
  // The short circuit keeps xmp from being examined when the header could not be read.
  return ReadXmpHeader(filename, false, &xmp) && IsPresent(xmp);
}

void GImage::GetNamespaces(std::unordered_map<std::string, std::string>* map) const {
  AddNamespace(kImagePrefix, kImageHref, map);
}

bool GImage::Serialize(xml::Serializer* standard, xml::Serializer* extended) const {
  return SerializeItem(kImagePrefix, data_, mime_, standard, extended);
}

std::unique_ptr<GAudio> GAudio::CreateFromData(const std::string& data, const std::string& mime) {
  if (data.empty() || mime.empty()) return nullptr;
  auto audio = std::make_unique<GAudio>();
  audio->data_ = data;
  audio->mime_ = mime;
  return audio;
}

std::unique_ptr<GAudio> GAudio::FromXmp(const XmpData& xmp) {
  xml::DeserializerImpl standard(xml::GetFirstDescriptionElement(xmp.StandardSection()));
  auto audio = std::make_unique<GAudio>();
  // There is no fallback here: a clip whose Mime sits in the extended section is refused before
  // that section is looked up.
  if (!standard.ParseString(kAudioPrefix, kMime, &audio->mime_)) return nullptr;
  xml::DeserializerImpl extended(xml::GetFirstDescriptionElement(xmp.ExtendedSection()));
  if (!extended.ParseBase64(kAudioPrefix, kData, &audio->data_)) return nullptr;
  return audio;
}

std::unique_ptr<GAudio> GAudio::FromJpegFile(const std::string& filename) {
  XmpData xmp;
  if (!ReadXmpHeader(filename, false, &xmp)) return nullptr;
  return FromXmp(xmp);
}

bool GAudio::IsPresent(const XmpData& xmp) {
  std::string mime;
  xml::DeserializerImpl standard(xml::GetFirstDescriptionElement(xmp.StandardSection()));
  // Looks where FromXmp looks for Mime, so a Mime in the extended section does not count.
  return standard.ParseString(kAudioPrefix, kMime, &mime);
}

bool GAudio::IsPresent(const std::string& filename) {
  XmpData xmp;
  return ReadXmpHeader(filename, true, &xmp) && IsPresent(xmp);
}

void GAudio::GetNamespaces(std::unordered_map<std::string, std::string>* map) const {
  AddNamespace(kAudioPrefix, kAudioHref, map);
}

bool GAudio::Serialize(xml::Serializer* standard, xml::Serializer* extended) const {
  return SerializeItem(kAudioPrefix, data_, mime_, standard, extended);
}

}  // namespace xmpmeta
