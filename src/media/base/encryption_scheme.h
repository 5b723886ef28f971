// How a whole track is protected under Common Encryption: the cipher mode and,
// for pattern encryption, the encrypted/skipped block counts. The engine never
// decrypts; decoder configurations carry a scheme so that protected tracks can
// be told apart:
//
//   config.encryption_scheme().Matches(media::AesCtrEncryptionScheme())
#ifndef MEDIA_BASE_ENCRYPTION_SCHEME_H_
#define MEDIA_BASE_ENCRYPTION_SCHEME_H_

#include <cstdint>

namespace media {

class EncryptionScheme {
 public:
  enum CipherMode : uint32_t { CIPHER_MODE_UNENCRYPTED = 0, CIPHER_MODE_AES_CTR = 1 };

  class Pattern {
   public:
    Pattern() = default;
    Pattern(uint32_t encrypt_blocks, uint32_t skip_blocks)
        : encrypt_blocks_(encrypt_blocks), skip_blocks_(skip_blocks) {}

    uint32_t encrypt_blocks() const { return encrypt_blocks_; }
    uint32_t skip_blocks() const { return skip_blocks_; }

    bool Matches(const Pattern& other) const {
      return encrypt_blocks_ == other.encrypt_blocks_ && skip_blocks_ == other.skip_blocks_;
    }
    // A pattern applies only when both counts are set.
    bool IsInEffect() const { return encrypt_blocks_ != 0 && skip_blocks_ != 0; }

   private:
    uint32_t encrypt_blocks_ = 0;
    uint32_t skip_blocks_ = 0;
  };

  EncryptionScheme() = default;
  EncryptionScheme(CipherMode mode, const Pattern& pattern) : mode_(mode), pattern_(pattern) {}

  bool Matches(const EncryptionScheme& other) const {
    return mode_ == other.mode_ && pattern_.Matches(other.pattern_);
  }
  bool is_encrypted() const { return mode_ != CIPHER_MODE_UNENCRYPTED; }
  CipherMode mode() const { return mode_; }
  const Pattern& pattern() const { return pattern_; }

 private:
  CipherMode mode_ = CIPHER_MODE_UNENCRYPTED;
  Pattern pattern_;
};

// The scheme of a track without protection.
EncryptionScheme Unencrypted();
// AES-CTR without a pattern ("cenc").
EncryptionScheme AesCtrEncryptionScheme();

}  // namespace media

#endif  // MEDIA_BASE_ENCRYPTION_SCHEME_H_
