// Reads and writes the GPano panorama properties of a photo's XMP.
//
//   std::unique_ptr<GPano> gpano = GPano::FromXmp(xmp);   // empty: none
//   if (gpano) width = gpano->GetPanoMetaData().full_width;
//
// Properties are written as attributes of the first rdf:Description and read
// as attributes or child elements.
#ifndef XMPMETA_GPANO_H_
#define XMPMETA_GPANO_H_

#include <memory>
#include <string>
#include <unordered_map>

#include "xmpmeta/pano_meta_data.h"
#include "xmpmeta/xmp_data.h"
#include "xmpmeta/xml/serializer.h"

namespace xmpmeta {

class GPano {
 public:
  GPano() = default;

  static std::unique_ptr<GPano> CreateFromData(const PanoMetaData& meta);
  // The standard packet, else the extended one; empty when neither parses.
  static std::unique_ptr<GPano> FromXmp(const XmpData& xmp);
  static std::unique_ptr<GPano> FromJpegFile(const std::string& filename);
  static bool HasAnyPanoMetaData(const XmpData& xmp);

  // Adds (GPano, its namespace URI) unless the prefix is there already.
  void GetNamespaces(std::unordered_map<std::string, std::string>* ns_name_href_map) const;
  bool Serialize(xml::Serializer* serializer) const;
  const PanoMetaData& GetPanoMetaData() const { return meta_; }

 private:
  PanoMetaData meta_;
};

}  // namespace xmpmeta

#endif  // XMPMETA_GPANO_H_
