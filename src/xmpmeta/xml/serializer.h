// Writes typed XMP properties into one XML element. Property sets (GPano,
// GImage, GAudio) serialize themselves through this interface, so they never
// touch libxml2 directly.
#ifndef XMPMETA_XML_SERIALIZER_H_
#define XMPMETA_XML_SERIALIZER_H_

#include <memory>
#include <string>
#include <vector>

namespace xmpmeta {
namespace xml {

class Serializer {
 public:
  virtual ~Serializer() = default;

  // A serializer on a new element `item_name` wrapped in an rdf:li of this rdf:Seq.
  virtual std::unique_ptr<Serializer> CreateItemSerializer(const std::string& prefix,
                                                           const std::string& item_name) const = 0;
  // A serializer on the rdf:Seq of a new list element `list_name`.
  virtual std::unique_ptr<Serializer> CreateListSerializer(const std::string& prefix,
                                                           const std::string& list_name) const = 0;
  // A serializer on a new child element `node_name`.
  virtual std::unique_ptr<Serializer> CreateSerializer(const std::string& prefix,
                                                       const std::string& node_name) const = 0;
  virtual bool WriteBoolProperty(const std::string& prefix, const std::string& name,
                                 bool value) const = 0;
  // Sets (or replaces) the attribute prefix:name.
  virtual bool WriteProperty(const std::string& prefix, const std::string& name,
                             const std::string& value) const = 0;
  virtual bool WriteIntArray(const std::string& prefix, const std::string& array_name,
                             const std::vector<int>& values) const = 0;
  virtual bool WriteDoubleArray(const std::string& prefix, const std::string& array_name,
                                const std::vector<double>& values) const = 0;
};

}  // namespace xml
}  // namespace xmpmeta

#endif  // XMPMETA_XML_SERIALIZER_H_
