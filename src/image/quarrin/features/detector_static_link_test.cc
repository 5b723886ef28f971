// Linked against the features library as a plain static archive (no
// whole-archive): the library's detectors must still be registered.
#include "gtest/gtest.h"
#include "image/quarrin/features/detector.h"

namespace quarrin {
namespace features {
namespace {

TEST(DetectorStaticLinkTest, RegistryIsFilled) {
  EXPECT_EQ(GetNumberOfDetectors(), 4);
  EXPECT_TRUE(IsRegisteredDetector("DoGSiftVersion1"));
}

}  // namespace
}  // namespace features
}  // namespace quarrin
