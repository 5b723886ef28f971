// Real roots of a homogeneous cubic in two variables,
// c0·x³ + c1·x²·y + c2·x·y² + c3·y³ = 0, as the fundamental-matrix pencil
// solver needs them: each root is a direction (x[i], y[i]) in extended
// precision.
//
//   const double c[4] = {1, 0, -1, 0};     // x³ - x·y² = x(x - y)(x + y)
//   long double x[3], y[3];
//   int n = RealRootsForHomogeneousCubic(c, x, y);   // 3
#ifndef VISION_SFM_NUMERIC_HOMOGENEOUS_CUBIC_H_
#define VISION_SFM_NUMERIC_HOMOGENEOUS_CUBIC_H_

namespace vision {
namespace sfm {

// Returns the number of roots written, 1 or 3. With c0 != 0 the roots have
// y = 1; else with c3 != 0 they have x = 1; else they are (1, 0), (0, 1) and
// (c2, -c1). NaN coefficients count as non-zero and pass through.
int RealRootsForHomogeneousCubic(const double* coefficients, long double* x, long double* y);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_NUMERIC_HOMOGENEOUS_CUBIC_H_
