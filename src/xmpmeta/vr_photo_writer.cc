/*
 * Writes panorama properties into the XML packets of an XmpData through serializers bound to each
 * packet's first Description element. Namespace objects are created first, then handed to the
 * packet by SerializerOn, and only afterwards are properties serialized. Until that handover the
 * functions here own the objects and must free them on every early return.
 */
#include "xmpmeta/vr_photo_writer.h"

#include <memory>
#include <string>
#include <unordered_map>

#include "xmpmeta/external/miniglog/glog/logging.h"
#include "xmpmeta/xml/serializer_impl.h"
#include "xmpmeta/xml/utils.h"

namespace xmpmeta {
namespace {

using NamespaceUris = std::unordered_map<std::string, std::string>;
using Namespaces = std::unordered_map<std::string, xmlNsPtr>;

// Namespace objects that could not be declared belong to nobody: free them.
void FreeNamespaces(Namespaces* namespaces) {
  for (auto& entry : *namespaces) xmlFreeNs(entry.second);
  // Emptying the map leaves no dangling pointers, so a second call does no harm.
  namespaces->clear();
}

// On failure the namespaces are already freed and the map is empty, so callers only return. On
// success they must not free them.
std::unique_ptr<xml::Serializer> SerializerOn(xmlDocPtr doc, Namespaces* namespaces) {
  xmlNodePtr description = xml::GetFirstDescriptionElement(doc);
  if (description == nullptr || description->name == nullptr) {
    FreeNamespaces(namespaces);
    return nullptr;
  }
  auto serializer = xml::SerializerImpl::FromDataAndSerializeNamespaces(*namespaces, description);
  if (serializer == nullptr) FreeNamespaces(namespaces);
  return serializer;
}

}  // namespace

bool WritePanolithMetaToXmp(const GPano& gpano, XmpData* xmp) {
  if (xmp == nullptr || !xmp->HasStandardSection()) {
    XMP_LOG(ERROR) << "XmpData has no standard section";
    return false;
  }
  NamespaceUris uris;
  gpano.GetNamespaces(&uris);
  Namespaces namespaces;
  PopulateNamespaceMap(uris, &namespaces);
  auto serializer = SerializerOn(xmp->StandardSection(), &namespaces);
  if (serializer == nullptr) return false;
  if (!gpano.Serialize(serializer.get())) {
    XMP_LOG(ERROR) << "Could not serialize GPano to XmpData";
    return false;
  }
  return true;
}

bool WriteVrPhotoMetaToXmp(const GPano& gpano, const GImage* image, const GAudio* audio,
                           XmpData* xmp) {
  if (xmp == nullptr) return false;
  NamespaceUris uris;
  if (image != nullptr) image->GetNamespaces(&uris);
  if (audio != nullptr) audio->GetNamespaces(&uris);
  Namespaces extended_namespaces;
  // Built before GPano's namespaces join `uris`, so the extended packet declares only those of the
  // image and the audio.
  PopulateNamespaceMap(uris, &extended_namespaces);
  gpano.GetNamespaces(&uris);
  Namespaces standard_namespaces;
  // Has the image and audio namespaces too, as those items also write to the standard packet. It
  // needs objects of its own, because a libxml2 namespace belongs to one node's list.
  PopulateNamespaceMap(uris, &standard_namespaces);

  if (!xmp->HasStandardSection()) xmp->CreateStandardSection();
  auto standard = SerializerOn(xmp->StandardSection(), &standard_namespaces);
  if (standard == nullptr) {
    // SerializerOn freed only the standard set; the extended one has not been handed over yet.
    FreeNamespaces(&extended_namespaces);
    return false;
  }
  if (!gpano.Serialize(standard.get())) {
    XMP_LOG(ERROR) << "Could not serialize GPano to XmpData";
    FreeNamespaces(&extended_namespaces);
    return false;
  }
  // With neither item no extended packet is created, and the extended map is empty, so nothing is
  // left to free.
  if (image == nullptr && audio == nullptr) return true;

  if (!xmp->HasExtendedSection()) xmp->CreateExtendedSection();
  auto extended = SerializerOn(xmp->ExtendedSection(), &extended_namespaces);
  if (extended == nullptr) return false;
  if (image != nullptr && !image->Serialize(standard.get(), extended.get())) {
    XMP_LOG(ERROR) << "Could not serialize GImage to XmpData";
    return false;
  }
  if (audio != nullptr && !audio->Serialize(standard.get(), extended.get())) {
    XMP_LOG(ERROR) << "Could not serialize GAudio to XmpData";
    return false;
  }
  return true;
}

}  // namespace xmpmeta
