// Reads typed XMP properties from one XML element. Properties are taken from
// attributes first and from child elements second, so packets in either RDF
// style (attributes, as this library writes them, or elements, as exiftool
// writes them) read the same.
#ifndef XMPMETA_XML_DESERIALIZER_H_
#define XMPMETA_XML_DESERIALIZER_H_

#include <memory>
#include <string>
#include <vector>

namespace xmpmeta {
namespace xml {

class Deserializer {
 public:
  virtual ~Deserializer() = default;

  virtual std::unique_ptr<Deserializer> CreateDeserializer(const std::string& prefix,
                                                           const std::string& child_name) const = 0;
  virtual std::unique_ptr<Deserializer> CreateDeserializerFromListElementAt(
      const std::string& prefix, const std::string& list_name, int index) const = 0;
  virtual bool ParseBase64(const std::string& prefix, const std::string& name,
                           std::string* value) const = 0;
  virtual bool ParseIntArrayBase64(const std::string& prefix, const std::string& name,
                                   std::vector<int>& values) const = 0;
  virtual bool ParseFloatArrayBase64(const std::string& prefix, const std::string& name,
                                     std::vector<float>& values) const = 0;
  virtual bool ParseBoolean(const std::string& prefix, const std::string& name,
                            bool* value) const = 0;
  virtual bool ParseInt(const std::string& prefix, const std::string& name, int* value) const = 0;
  virtual bool ParseFloat(const std::string& prefix, const std::string& name,
                          float* value) const = 0;
  virtual bool ParseDouble(const std::string& prefix, const std::string& name,
                           double* value) const = 0;
  virtual bool ParseLong(const std::string& prefix, const std::string& name,
                         long long* value) const = 0;
  virtual bool ParseString(const std::string& prefix, const std::string& name,
                           std::string* value) const = 0;
  virtual bool ParseIntArray(const std::string& prefix, const std::string& list_name,
                             std::vector<int>* values) const = 0;
  virtual bool ParseDoubleArray(const std::string& prefix, const std::string& list_name,
                                std::vector<double>* values) const = 0;
};

}  // namespace xml
}  // namespace xmpmeta

#endif  // XMPMETA_XML_DESERIALIZER_H_
