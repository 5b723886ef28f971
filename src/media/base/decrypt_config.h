// How one protected sample is encrypted: key id, initialisation vector and the
// clear/protected layout of its bytes. Built by the fragment readers for each
// protected sample; the engine only compares and prints it.
//
//   media::DecryptConfig config(kid, iv, {{10, 100}, {5, 0}});
//   std::cout << config;  // key_id:'...' iv:'...' subsamples:[(clear:10, cypher:100)...]
#ifndef MEDIA_BASE_DECRYPT_CONFIG_H_
#define MEDIA_BASE_DECRYPT_CONFIG_H_

#include <ostream>
#include <string>
#include <vector>

#include "media/base/subsample_entry.h"

namespace media {

class DecryptConfig {
 public:
  static constexpr int kDecryptionKeySize = 16;

  // `key_id` must not be empty and `iv` must hold 16 bytes or none; callers
  // check both before building one (a violation ends the process).
  DecryptConfig(const std::string& key_id, const std::string& iv,
                const std::vector<SubsampleEntry>& subsamples);

  const std::string& key_id() const { return key_id_; }
  const std::string& iv() const { return iv_; }
  const std::vector<SubsampleEntry>& subsamples() const { return subsamples_; }

  bool Matches(const DecryptConfig& other) const;
  std::ostream& Print(std::ostream& os) const;

 private:
  std::string key_id_;
  std::string iv_;
  std::vector<SubsampleEntry> subsamples_;
};

inline std::ostream& operator<<(std::ostream& os, const DecryptConfig& config) {
  return config.Print(os);
}

}  // namespace media

#endif  // MEDIA_BASE_DECRYPT_CONFIG_H_
