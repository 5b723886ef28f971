// The inner loops of brute-force descriptor matching: integer dot products of
// a few query descriptors against every descriptor of the other set, and one
// pass over a query's products that keeps the best two candidates of the
// query and updates, for each candidate, its best two queries.
//
//   Int16Products(128, 4, queries, n, rows, outs);       // outs[q][j] = q · row j
//   ScanProducts(n, scores, i, best, second, index, &r); // r: best two of query i
//
// The products are exact 32-bit integers, so the summation order (and with
// it the instruction set picked at run time: AVX-512 VNNI, AVX2 or
// plain C++) never changes a result. The scan applies strict comparisons in
// increasing candidate order, as a sequential loop would, whatever its
// vector width. All functions are reentrant and allocate nothing.
#ifndef VISION_SFM_FEATURES_MATCH_KERNELS_H_
#define VISION_SFM_FEATURES_MATCH_KERNELS_H_

#include <cstdint>

namespace vision {
namespace sfm {
namespace match_kernels {

// outs[q][j] = Σ_k queries[q][k] · rows[j·dims + k] for q < num_queries and
// j < num_rows. `rows` holds num_rows descriptors of `dims` elements one
// after the other; each query holds `dims` elements.
void Int16Products(int dims, int num_queries, const int16_t* const* queries, int num_rows,
                   const int16_t* rows, int32_t* const* outs);

// out[j] = float(products[j]), then, when `factors` is set, · factors[j] and
// then · factor, each in single precision.
void ProductsToFloat(int n, const int32_t* products, const float* factors, float factor,
                     float* out);
// In place: scores[j] = scores[j] · factors[j] · factor, in that order.
void ScaleScores(int n, const float* factors, float factor, float* scores);

struct BestTwo {
  int32_t index = -1;
  float best = 0.0f;
  float second_best = 0.0f;
};

// Folds value v of candidate j into a record: a strictly larger value takes
// the lead (the former best becomes second), a value strictly between
// second and best becomes second. Equal and NaN values change nothing.
inline void UpdateBestTwo(float v, int32_t j, BestTwo* r) {
  if (v > r->best) {
    r->second_best = r->best;
    r->best = v;
    r->index = j;
  } else if (v > r->second_best) {
    r->second_best = v;
  }
}

// Best two of scores[0..n) starting from {-1, 0, 0}, written to *result.
// When `backward_best` is set, score j is also folded, with index
// `query_index`, into the record j held by the three arrays backward_best,
// backward_second and backward_index (each n long).
void ScanProducts(int n, const float* scores, int32_t query_index, float* backward_best,
                  float* backward_second, int32_t* backward_index, BestTwo* result);

// The instruction set the kernels use on this CPU, for benchmark labels.
const char* KernelName();

}  // namespace match_kernels
}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_FEATURES_MATCH_KERNELS_H_
