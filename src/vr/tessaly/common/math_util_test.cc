/*
 * Checks the rotation builder against a table of precomputed matrices and against quarter turns
 * whose results can be worked out by hand, then checks the texture flip on one point. The table
 * catches errors in combined angles, while the quarter turns pin down the sign of each axis.
 */
#include "vr/tessaly/common/math_util.h"

#include "glm/vec3.hpp"
#include "glm/vec4.hpp"
#include "gtest/gtest.h"

namespace tessaly {
namespace {

struct EulerCase {
  double yaw, pitch, roll;
  double rows[3][3];
};

// SciPy is the oracle: make_euler_expectations.py.
const EulerCase kEulerCases[] = {
#include "vr/tessaly/common/euler_expectations.inc"
};

TEST(EulerDegreesToMat3Test, AgreesWithScipyIntrinsicYXZ) {
  for (const EulerCase& c : kEulerCases) {
    const glm::mat3 m = EulerDegreesToMat3(c.yaw, c.pitch, c.roll);
    for (int row = 0; row < 3; ++row) {
      for (int col = 0; col < 3; ++col) {
        // The table is stored by rows and GLM indexes by column first, so the two subscripts are
        // swapped.
        EXPECT_NEAR(m[col][row], c.rows[row][col], 2e-6)
            << "yaw " << c.yaw << " pitch " << c.pitch << " roll " << c.roll << " at (" << row
            << ", " << col << ")";
      }
    }
  }
}

TEST(EulerDegreesToMat3Test, AxisTurns) {
  // Exact equality holds because sin(0) is 0 and cos(0) is 1, and the -0 entries compare equal to
  // 0.
  EXPECT_EQ(EulerDegreesToMat3(0, 0, 0), kMat3Identity);
  const glm::vec3 z(0, 0, 1), x(1, 0, 0);
  const glm::vec3 yawed = EulerDegreesToMat3(90, 0, 0) * z;
  EXPECT_NEAR(yawed.x, 1, 1e-6);
  // A positive pitch tips +Z down: the third column's y is -sin(90) = -1.
  const glm::vec3 pitched = EulerDegreesToMat3(0, 90, 0) * z;
  EXPECT_NEAR(pitched.y, -1, 1e-6);
  const glm::vec3 rolled = EulerDegreesToMat3(0, 0, 90) * x;
  EXPECT_NEAR(rolled.y, 1, 1e-6);
}

TEST(MathConstantsTest, FlipTexcoordsVertically) {
  const glm::vec4 t = kFlipTexcoordsVertically * glm::vec4(0.25f, 0.2f, 0.5f, 1);
  EXPECT_FLOAT_EQ(t.x, 0.25f);
  EXPECT_FLOAT_EQ(t.y, 0.8f);
  EXPECT_FLOAT_EQ(t.z, 0.5f);
  EXPECT_FLOAT_EQ(t.w, 1);
}

}  // namespace
}  // namespace tessaly
