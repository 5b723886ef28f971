// Record types of the generated expectations in test_expectations.inc.
#ifndef GEO_RENDER_LUMEN_MATH_TEST_CASES_H_
#define GEO_RENDER_LUMEN_MATH_TEST_CASES_H_

namespace lumen {
namespace math {
namespace testing {

struct AxisAngleCase {
  double axis[3];
  double angle;
  double quaternion[4];  // x, y, z, w
  double matrix[9];      // row by row
  double rotvec[3];      // unit axis times an angle in [0, π]
};

struct EulerCase {
  double quaternion[4];
  double yaw_pitch_roll[3];  // M = Ry(yaw)·Rx(pitch)·Rz(roll)
  double roll_pitch_yaw[3];  // M = Rz(roll)·Rx(pitch)·Ry(yaw)
};

struct MatrixToQuaternionCase {
  double matrix[9];
  double quaternion[4];
};

struct SlerpCase {
  double q0[4];
  double q1[4];
  double t;
  double want[4];
};

template <int N>
struct MatrixCase {
  double m[N * N];
  double determinant;
  double inverse[N * N];  // all zero for a singular matrix
};

#include "geo/render/lumen/math/test_expectations.inc"

}  // namespace testing
}  // namespace math
}  // namespace lumen

#endif  // GEO_RENDER_LUMEN_MATH_TEST_CASES_H_
