// A media file carried inside XMP: GImage (a stereo photo's right eye) and
// GAudio (a sound clip). The type goes into the standard packet as Mime, the
// bytes into the extended packet as Base64 Data.
//
//   auto eye = GImage::CreateFromData(jpeg_bytes, "image/jpeg");
//   WriteVrPhotoMetaToXmp(gpano, eye.get(), nullptr, xmp.get());
//   auto back = GImage::FromXmp(*xmp);   // empty pointer: absent or incomplete
#ifndef XMPMETA_GIMAGE_H_
#define XMPMETA_GIMAGE_H_

#include <memory>
#include <string>
#include <unordered_map>

#include "xmpmeta/xmp_data.h"
#include "xmpmeta/xml/serializer.h"

namespace xmpmeta {

class GImage {
 public:
  // Empty when data or mime is empty.
  static std::unique_ptr<GImage> CreateFromData(const std::string& data, const std::string& mime);
  // Mime from the standard packet, else the extended one; Data from the
  // extended packet, else the standard one.
  static std::unique_ptr<GImage> FromXmp(const XmpData& xmp);
  static std::unique_ptr<GImage> FromJpegFile(const std::string& filename);
  static bool IsPresent(const XmpData& xmp);
  static bool IsPresent(const std::string& filename);

  void GetNamespaces(std::unordered_map<std::string, std::string>* ns_name_href_map) const;
  // Mime into `standard`, Base64 Data into `extended`.
  bool Serialize(xml::Serializer* standard, xml::Serializer* extended) const;
  const std::string& GetData() const { return data_; }
  const std::string& GetMime() const { return mime_; }

 private:
  std::string data_;
  std::string mime_;
};

// As GImage, but both properties are read only from their own packet.
class GAudio {
 public:
  static std::unique_ptr<GAudio> CreateFromData(const std::string& data, const std::string& mime);
  static std::unique_ptr<GAudio> FromXmp(const XmpData& xmp);
  static std::unique_ptr<GAudio> FromJpegFile(const std::string& filename);
  static bool IsPresent(const XmpData& xmp);
  static bool IsPresent(const std::string& filename);

  void GetNamespaces(std::unordered_map<std::string, std::string>* ns_name_href_map) const;
  bool Serialize(xml::Serializer* standard, xml::Serializer* extended) const;
  const std::string& GetData() const { return data_; }
  const std::string& GetMime() const { return mime_; }

 private:
  std::string data_;
  std::string mime_;
};

}  // namespace xmpmeta

#endif  // XMPMETA_GIMAGE_H_
