// RQ factorisation of a square matrix, M = upper · rotation, with the
// rotation proper (determinant +1). Decomposing a projection matrix splits
// its left block this way into calibration and orientation.
//
//   MatrixRQ<Eigen::Matrix3d> rq(m);
//   Eigen::Matrix3d k = rq.upper(), r = rq.rotation();
//
// The diagonal of `upper` may carry any signs; callers that need a positive
// diagonal move the signs into the rotation themselves.
#ifndef VISION_SFM_NUMERIC_MATRIX_RQ_H_
#define VISION_SFM_NUMERIC_MATRIX_RQ_H_

#include "Eigen/Core"
#include "Eigen/LU"
#include "Eigen/QR"

namespace vision {
namespace sfm {

template <typename MatrixType>
class MatrixRQ {
  static_assert(MatrixType::RowsAtCompileTime == 3 && MatrixType::ColsAtCompileTime == 3,
                "the column exchange below reverses the column order only for 3x3 matrices");

 public:
  // Through Householder QR of Mᵀ with its first and last columns exchanged:
  // reversing rows and columns turns Q·R into R·Q.
  explicit MatrixRQ(const MatrixType& m) {
    constexpr int n = 3;
    MatrixType a = m.transpose();
    a.col(0).swap(a.col(n - 1));
    Eigen::HouseholderQR<MatrixType> qr(a);
    const MatrixType q = qr.householderQ();
    const MatrixType r = qr.matrixQR().template triangularView<Eigen::Upper>();
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        upper_(i, j) = r(n - 1 - j, n - 1 - i);
        rotation_(i, j) = q(j, n - 1 - i);
      }
    }
    // Exchanging the two columns is a reflection: undo it when Q is proper.
    if (q.determinant() > 0) {
      upper_.col(1) = -upper_.col(1);
      rotation_.row(1) = -rotation_.row(1);
    }
  }

  const MatrixType& upper() const { return upper_; }
  const MatrixType& rotation() const { return rotation_; }

 private:
  MatrixType upper_;
  MatrixType rotation_;
};

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_NUMERIC_MATRIX_RQ_H_
