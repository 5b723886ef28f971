// Rotation and matrix constants of the mesh library. Matrices are GLM's,
// column-major, and multiply column vectors:
//
//   glm::mat3 r = tessaly::EulerDegreesToMat3(yaw, pitch, roll);
//   glm::vec3 forward = r * glm::vec3(0, 0, 1);
#ifndef VR_TESSALY_COMMON_MATH_UTIL_H_
#define VR_TESSALY_COMMON_MATH_UTIL_H_

#include "glm/mat3x3.hpp"
#include "glm/mat4x4.hpp"

namespace tessaly {

extern const glm::mat3 kMat3Identity;
extern const glm::mat4 kMat4Identity;
// Maps a texture coordinate (u, v, w, 1) to (u, 1 - v, w, 1).
extern const glm::mat4 kFlipTexcoordsVertically;

// The rotation Ry(yaw) * Rx(pitch) * Rz(roll), angles in degrees: a vector is
// rolled about Z first, then pitched about X, then yawed about Y. The angles
// are converted to radians in double precision; the trigonometry runs in
// float, as the stored matrices are float.
glm::mat3 EulerDegreesToMat3(double yaw, double pitch, double roll);

}  // namespace tessaly

#endif  // VR_TESSALY_COMMON_MATH_UTIL_H_
