#include "vr/pelton/stitch/fov_calculator.h"

#include "gtest/gtest.h"

namespace vr_pelton {
namespace {

TEST(FovCalculatorTest, Placeholder) {}

}  // namespace
}  // namespace vr_pelton
