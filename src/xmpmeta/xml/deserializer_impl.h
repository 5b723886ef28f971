// The libxml2 deserializer: reads properties of one element (normally the
// first rdf:Description of a packet).
//
//   DeserializerImpl d(GetFirstDescriptionElement(doc));
//   int width;
//   if (d.ParseInt("GPano", "FullPanoWidthPixels", &width)) { ... }
//
// Numbers must fill the whole text ("12" reads, "12 " and "12abc" do not).
// An empty prefix matches any namespace or none. A null node reads nothing.
#ifndef XMPMETA_XML_DESERIALIZER_IMPL_H_
#define XMPMETA_XML_DESERIALIZER_IMPL_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <libxml/tree.h>

#include "xmpmeta/xml/deserializer.h"

namespace xmpmeta {
namespace xml {

class DeserializerImpl : public Deserializer {
 public:
  explicit DeserializerImpl(const xmlNodePtr node);

  std::unique_ptr<Deserializer> CreateDeserializer(const std::string& prefix,
                                                   const std::string& child_name) const override;
  std::unique_ptr<Deserializer> CreateDeserializerFromListElementAt(
      const std::string& prefix, const std::string& list_name, int index) const override;
  bool ParseBase64(const std::string& prefix, const std::string& name,
                   std::string* value) const override;
  bool ParseIntArrayBase64(const std::string& prefix, const std::string& name,
                           std::vector<int>& values) const override;
  bool ParseFloatArrayBase64(const std::string& prefix, const std::string& name,
                             std::vector<float>& values) const override;
  bool ParseBoolean(const std::string& prefix, const std::string& name,
                    bool* value) const override;
  bool ParseInt(const std::string& prefix, const std::string& name, int* value) const override;
  bool ParseFloat(const std::string& prefix, const std::string& name, float* value) const override;
  bool ParseDouble(const std::string& prefix, const std::string& name,
                   double* value) const override;
  bool ParseLong(const std::string& prefix, const std::string& name,
                 long long* value) const override;
  bool ParseString(const std::string& prefix, const std::string& name,
                   std::string* value) const override;
  bool ParseIntArray(const std::string& prefix, const std::string& list_name,
                     std::vector<int>* values) const override;
  bool ParseDoubleArray(const std::string& prefix, const std::string& list_name,
                        std::vector<double>* values) const override;

 private:
  bool ReadText(const std::string& prefix, const std::string& name, std::string* text) const;
  // The text viewed where it lies in the document when it can be, else in
  // *storage; the view lasts as long as both.
  bool ReadText(const std::string& prefix, const std::string& name, std::string* storage,
                std::string_view* text) const;
  xmlNodePtr FindSeq(const std::string& prefix, const std::string& list_name) const;

  xmlNodePtr node_;
  mutable xmlNodePtr list_node_ = nullptr;
  mutable std::mutex list_node_mutex_;
};

}  // namespace xml
}  // namespace xmpmeta

#endif  // XMPMETA_XML_DESERIALIZER_IMPL_H_
