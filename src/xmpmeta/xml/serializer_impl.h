// The libxml2 serializer: writes properties as attributes of (and child
// elements below) one element of an XMP document, with namespaces taken from
// a prefix-to-namespace map.
//
//   auto s = SerializerImpl::FromDataAndSerializeNamespaces(namespaces, description);
//   if (s) s->WriteProperty("GPano", "FullPanoWidthPixels", "4000");
//
// The node and the namespace objects belong to the document; once declared on
// the node they are freed with it.
#ifndef XMPMETA_XML_SERIALIZER_IMPL_H_
#define XMPMETA_XML_SERIALIZER_IMPL_H_

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <libxml/tree.h>

#include "xmpmeta/xml/serializer.h"

namespace xmpmeta {
namespace xml {

class SerializerImpl : public Serializer {
 public:
  // `node` must not be null and must have a name (a programming error otherwise).
  SerializerImpl(const std::unordered_map<std::string, xmlNsPtr>& namespaces, xmlNodePtr node);

  // A serializer on `node` after declaring every namespace of the map on it;
  // empty when that fails.
  static std::unique_ptr<Serializer> FromDataAndSerializeNamespaces(
      const std::unordered_map<std::string, xmlNsPtr>& namespaces, xmlNodePtr node);

  // Declares the map's namespaces on the node. A prefix already declared
  // there with the same URI reuses that declaration (the map's object is then
  // freed), so writing twice never yields duplicate declarations.
  bool SerializeNamespaces();

  std::unique_ptr<Serializer> CreateItemSerializer(const std::string& prefix,
                                                   const std::string& item_name) const override;
  std::unique_ptr<Serializer> CreateListSerializer(const std::string& prefix,
                                                   const std::string& list_name) const override;
  std::unique_ptr<Serializer> CreateSerializer(const std::string& prefix,
                                               const std::string& node_name) const override;
  bool WriteBoolProperty(const std::string& prefix, const std::string& name,
                         bool value) const override;
  bool WriteProperty(const std::string& prefix, const std::string& name,
                     const std::string& value) const override;
  bool WriteIntArray(const std::string& prefix, const std::string& array_name,
                     const std::vector<int>& values) const override;
  bool WriteDoubleArray(const std::string& prefix, const std::string& array_name,
                        const std::vector<double>& values) const override;

 private:
  bool CheckArray(const std::string& prefix, const std::string& array_name, bool empty) const;
  xmlNodePtr AppendList(const std::string& prefix, const std::string& list_name) const;

  xmlNodePtr node_;
  std::unordered_map<std::string, xmlNsPtr> namespaces_;
};

}  // namespace xml
}  // namespace xmpmeta

#endif  // XMPMETA_XML_SERIALIZER_IMPL_H_
