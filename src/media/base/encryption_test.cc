/*
 * Checks how encryption schemes and per-sample decrypt configs compare, how a config prints, and
 * that invalid key ids and vectors end the process. Printing is tested through the stream
 * operator, which forwards to the config's own Print.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "media/base/decrypt_config.h"
#include "media/base/encryption_scheme.h"

namespace media {
namespace {

using Pattern = EncryptionScheme::Pattern;

TEST(EncryptionSchemeTest, MatchesModeAndPattern) {
  const EncryptionScheme a(EncryptionScheme::CIPHER_MODE_AES_CTR, Pattern(1, 9));
  EXPECT_TRUE(a.Matches(EncryptionScheme(EncryptionScheme::CIPHER_MODE_AES_CTR, Pattern(1, 9))));
  // The two pattern counts are not interchangeable: 1 and 9 differ from 9 and 1.
  EXPECT_FALSE(a.Matches(EncryptionScheme(EncryptionScheme::CIPHER_MODE_AES_CTR, Pattern(9, 1))));
  EXPECT_FALSE(a.Matches(AesCtrEncryptionScheme()));
  EXPECT_TRUE(AesCtrEncryptionScheme().is_encrypted());
  EXPECT_FALSE(Unencrypted().is_encrypted());
  EXPECT_TRUE(Unencrypted().Matches(EncryptionScheme()));
  // One zero count is enough to disable a pattern.
  EXPECT_FALSE(Pattern(0, 9).IsInEffect());
  EXPECT_TRUE(Pattern(1, 9).IsInEffect());
}

std::string Print(const DecryptConfig& config) {
  std::ostringstream s;
  s << config;
  return s.str();
}

TEST(DecryptConfigTest, PrintsHexAndSubsamples) {
  // The explicit length is needed because the literal starts with a zero byte, at which a plain C
  // string would end.
  const std::string kid("\x00\xab", 2);
  EXPECT_EQ(Print(DecryptConfig(std::string(16, 'K'), "", {})),
            "key_id:'4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b' iv:'' subsamples:[]");
  EXPECT_EQ(Print(DecryptConfig(kid, std::string(16, '\x01'), {{10, 100}, {5, 0}})),
            "key_id:'00ab' iv:'01010101010101010101010101010101' "
            "subsamples:[(clear:10, cypher:100)(clear:5, cypher:0)]");
}

TEST(DecryptConfigTest, MatchesEveryField) {
  const DecryptConfig a("k", std::string(16, 'i'), {{1, 2}});
  EXPECT_TRUE(a.Matches(DecryptConfig("k", std::string(16, 'i'), {{1, 2}})));
  EXPECT_FALSE(a.Matches(DecryptConfig("j", std::string(16, 'i'), {{1, 2}})));
  EXPECT_FALSE(a.Matches(DecryptConfig("k", "", {{1, 2}})));
  EXPECT_FALSE(a.Matches(DecryptConfig("k", std::string(16, 'i'), {{1, 3}})));
  // An extra entry covering no bytes still breaks the match, since lists are compared entry by
  // entry and not by the bytes they cover.
  EXPECT_FALSE(a.Matches(DecryptConfig("k", std::string(16, 'i'), {{1, 2}, {0, 0}})));
}

// An 8-byte vector is refused, as only 16 bytes or none pass. The patterns contain the condition's
// source text, which MEDIA_CHECK prints, so rewording a condition in the constructor breaks them.
TEST(DecryptConfigDeathTest, RefusesEmptyKeyAndOddIv) {
  EXPECT_EXIT(DecryptConfig("", "", {}), testing::ExitedWithCode(255),
              "'key_id.size\\(\\) > 0u' failed ");
  EXPECT_EXIT(DecryptConfig("k", "12345678", {}), testing::ExitedWithCode(255),
              "'iv.size\\(\\) == static_cast<size_t>\\(DecryptConfig::kDecryptionKeySize\\) \\|\\| "
              "iv.empty\\(\\)' failed ");
}

}  // namespace
}  // namespace media
