/*
 * Builds the two ready-made schemes, both with a pattern of zero block counts.
 */
#include "media/base/encryption_scheme.h"

namespace media {

EncryptionScheme Unencrypted() { return EncryptionScheme(); }

EncryptionScheme AesCtrEncryptionScheme() {
  return EncryptionScheme(EncryptionScheme::CIPHER_MODE_AES_CTR, EncryptionScheme::Pattern());
}

}  // namespace media
