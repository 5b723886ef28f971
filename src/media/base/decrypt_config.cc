/*
 * Holds the encryption details of one sample, with its rules enforced at construction, and
 * compares or prints them. Printing turns the binary key id and vector into hex first.
 */
#include "media/base/decrypt_config.h"

#include "media/base/media_log.h"

namespace media {
namespace {

std::string HexEncode(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps both digit indexes within 0 to 15; byte 0xab gives 10 and 11, hence
  // "ab".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace

DecryptConfig::DecryptConfig(const std::string& key_id, const std::string& iv,
                             const std::vector<SubsampleEntry>& subsamples)
    : key_id_(key_id), iv_(iv), subsamples_(subsamples) {
  MEDIA_CHECK(key_id.size() > 0u);
  MEDIA_CHECK(iv.size() == static_cast<size_t>(DecryptConfig::kDecryptionKeySize) || iv.empty());
}

bool DecryptConfig::Matches(const DecryptConfig& other) const {
  // Comparing the list lengths first keeps the index into the other list in range below. Entry
  // order matters.
  if (key_id_ != other.key_id_ || iv_ != other.iv_ ||
      subsamples_.size() != other.subsamples_.size()) {
    return false;
  }
  for (size_t i = 0; i < subsamples_.size(); ++i) {
    if (subsamples_[i].clear_bytes != other.subsamples_[i].clear_bytes ||
        subsamples_[i].cypher_bytes != other.subsamples_[i].cypher_bytes) {
      return false;
    }
  }
  return true;
}

std::ostream& DecryptConfig::Print(std::ostream& os) const {
  os << "key_id:'" << HexEncode(key_id_) << "'"
     << " iv:'" << HexEncode(iv_) << "'"
     << " subsamples:[";
  for (const SubsampleEntry& entry : subsamples_) {
    os << "(clear:" << entry.clear_bytes << ", cypher:" << entry.cypher_bytes << ")";
  }
  os << "]";
  return os;
}

}  // namespace media
