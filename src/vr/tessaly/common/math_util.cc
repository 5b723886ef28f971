/*
 * Defines the shared matrix constants and builds a yaw-pitch-roll rotation straight from sines and
 * cosines, without multiplying three matrices.
 */
#include "vr/tessaly/common/math_util.h"

#include <cmath>

namespace tessaly {

const glm::mat3 kMat3Identity(1.0f);
const glm::mat4 kMat4Identity(1.0f);
// Each vec4 is a column: the second negates v and the last adds 1, so v = 0.2 becomes -0.2 + 1 =
// 0.8.
const glm::mat4 kFlipTexcoordsVertically(glm::vec4(1, 0, 0, 0), glm::vec4(0, -1, 0, 0),
                                         glm::vec4(0, 0, 1, 0), glm::vec4(0, 1, 0, 1));

glm::mat3 EulerDegreesToMat3(double yaw, double pitch, double roll) {
  constexpr double kDegreesToRadians = 0.017453292519943295;
  const float y = static_cast<float>(yaw * kDegreesToRadians);
  const float p = static_cast<float>(pitch * kDegreesToRadians);
  const float r = static_cast<float>(roll * kDegreesToRadians);
  const float sy = std::sin(y), cy = std::cos(y);
  const float sp = std::sin(p), cp = std::cos(p);
  const float sr = std::sin(r), cr = std::cos(r);
  // All nine entries are assigned below, so the matrix needs no initial value.
  glm::mat3 m;
  // m[column][row].
  m[0][0] = sy * sp * sr + cy * cr;
  m[1][0] = sy * sp * cr - cy * sr;
  m[2][0] = sy * cp;
  m[0][1] = cp * sr;
  m[1][1] = cp * cr;
  m[2][1] = -sp;
  m[0][2] = cy * sp * sr - sy * cr;
  m[1][2] = cy * sp * cr + sy * sr;
  m[2][2] = cy * cp;
  return m;
}

}  // namespace tessaly
