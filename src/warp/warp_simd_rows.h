// The row loops of the hand-written warp kernels, written once over a small
// set of vector operations that warp_simd_avx2.cc and warp_simd_avx512.cc
// supply (`V`: lane count, float, integer and lane-mask types and their
// operations). Each of those files is compiled for its instruction set and
// includes this header inside an anonymous namespace, so nothing here is
// shared between them or with code that runs on older processors.
//
// Every float operation here is the reference's, in its order; the files are
// compiled without contraction into fused multiply-adds. A set of operations
// may also bring a fixed-point form of two vectors (`kPositionRows`), which
// the pixel rows hand the pixels it serves; its map rows then also carry the
// input positions.

template <typename V>
struct Rows {
  using F = typename V::F;
  using I = typename V::I;
  using M = typename V::M;
  static constexpr int kLanes = V::kLanes;

  // (V::Trunc is the processor's truncation toward zero: values that are
  // not a number or lie outside the 32-bit range convert to INT32_MIN,
  // which is the kernels' rule too.)

  // clamp01 with a NaN giving 1: min returns its second operand for NaN.
  static F Weight01(F d) { return V::Max(V::Min(d, V::Set(1.0f)), V::Set(0.0f)); }

  static I Clamp(I v, I lo, I hi) { return V::MinI(V::MaxI(v, lo), hi); }
  static int32_t Min32(int32_t a, int32_t b) { return a < b ? a : b; }

  // Column start of the vector at `s` of a row: whole vectors, then one
  // shifted left to end on the last column (the output is at least 16
  // wide). The loops below step s by kLanes up to the width.
  static int32_t VectorStart(int32_t s, int32_t width) {
    return s + kLanes <= width ? s : width - kLanes;
  }

  static void MapRow(const warp::simd::Geometry& geometry, int32_t j, float* dst) {
    // Local copies: the stores below could otherwise alias the fields, which
    // would be reloaded on every vector.
    const warp::simd::Geometry g = geometry;
    const float* row = g.uv + (static_cast<int64_t>(j) - g.uv_y0) * g.uv_row_stride;
    const int32_t row_floats = (g.uv_x1 - g.uv_x0 + 1) * g.channels;
    const F xy_scale = V::Set(g.xy_scale);
    const I lo = V::SetI(g.uv_x0), hi = V::SetI(g.uv_x1);
    const I channels = V::SetI(g.channels);
    const F half = V::Set(0.5f), uv_scale = V::Set(g.uv_scale);
    const F aspect = V::Set(g.pixel_aspect_ratio);
    // Texels a window of 16 floats holds whole.
    const int32_t window_texels = (16 - g.channels) / g.channels + 1;
    for (int32_t s = 0; s < g.width; s += kLanes) {
      const int32_t i = VectorStart(s, g.width);
      const F mx = V::Div(V::ToFloat(V::Add(V::SetI(g.out_x0 + i), V::Iota())), xy_scale);
      const I ix = V::Trunc(mx);
      const I ix0 = Clamp(ix, lo, hi);
      const I ix1 = Clamp(V::Add(ix, V::SetI(1)), lo, hi);
      const F fx = Weight01(V::Sub(mx, V::ToFloat(ix)));
      const F rest = V::Sub(V::Set(1.0f), fx);
      const I at0 = V::MulLo(V::Sub(ix0, lo), channels);
      const I at1 = V::MulLo(V::Sub(ix1, lo), channels);
      // Map texels are far apart in output columns, so a vector's taps
      // usually lie within a few texels: read those at once and permute.
      const int32_t base = Min32(V::First(at0), V::Last(at0));
      const I d0 = V::Sub(at0, V::SetI(base)), d1 = V::Sub(at1, V::SetI(base));
      const bool windowed = V::AllBelow(d0, window_texels * g.channels) &&
                            V::AllBelow(d1, window_texels * g.channels);
      alignas(64) float copy[16];
      const float* window = row + base;
      if (windowed && base + 16 > row_floats) {
        for (int k = 0; k < 16; ++k) copy[k] = base + k < row_floats ? row[base + k] : 0.0f;
        window = copy;
      }
      F uv[2];
      for (int k = 0; k < g.channels; ++k) {
        const I kk = V::SetI(k);
        const F m0 = windowed ? V::Permute16(window, V::Add(d0, kk)) : V::GatherF(row + k, at0);
        const F m1 = windowed ? V::Permute16(window, V::Add(d1, kk)) : V::GatherF(row + k, at1);
        const F m = V::AddF(V::MulF(m1, fx), V::MulF(m0, rest));
        if (k < 2) uv[k] = m;
        V::Store(dst + k * g.padded_width + i, m);
      }
      if constexpr (V::kPositionRows) {
        // The input position is affine in the map value, so interpolating
        // it between rows gives the position of the interpolated value (to
        // rounding); scaling by a power of two loses nothing.
        const F scale = V::Set(65536.0f);
        const F sx = V::Sub(V::MulF(V::AddF(uv[0], half), uv_scale), half);
        const F sy = V::Sub(V::MulF(V::MulF(V::AddF(uv[1], half), uv_scale), aspect), half);
        V::Store(dst + g.channels * g.padded_width + i, V::MulF(sx, scale));
        V::Store(dst + (g.channels + 1) * g.padded_width + i, V::MulF(sy, scale));
      }
    }
  }

  template <bool kFeathering>
  static void PixelRow(const warp::simd::Geometry& geometry, const warp::simd::Plane& plane,
                       const float* row0, const float* row1, float fy, uint8_t* out) {
    // Local copies: byte stores may alias anything, and the fields would be
    // reloaded on every vector.
    const warp::simd::Geometry g = geometry;
    const warp::simd::Plane p = plane;
    const F wy1 = V::Set(fy), wy0 = V::Set(1.0f - fy);
    const F half = V::Set(0.5f), one = V::Set(1.0f);
    const F uv_scale = V::Set(g.uv_scale), aspect = V::Set(g.pixel_aspect_ratio);
    const F b = V::Set(g.background);
    const I x0 = V::SetI(p.x0), x1 = V::SetI(p.x1), y0 = V::SetI(p.y0), y1 = V::SetI(p.y1);
    const I x0_before = V::SetI(p.x0 - 1), y0_before = V::SetI(p.y0 - 1);
    // The 2x2 block of bytes read for a pixel starts at (cx, cy) inside
    // the plane; along y it shrinks to one row when the plane has one.
    const I cx_max = V::SetI(p.x1 - 1), cy_max = V::SetI(p.y1 > p.y0 ? p.y1 - 1 : p.y0);
    const I row_stride = V::SetI(p.row_stride);
    const I byte = V::SetI(255);
    const int32_t pw = g.padded_width;

    const int64_t last_byte = p.last_byte;
    // kWindow bytes of the plane from element index `at`; the part beyond
    // the plane's last byte reads as zeros and is never selected.
    auto window_at = [&](int64_t at) __attribute__((always_inline)) {
      if (at + V::kWindow - 1 <= last_byte) return V::LoadWindow(p.plane + at);
      alignas(64) uint8_t copy[V::kWindow] = {};
      if (at <= last_byte) __builtin_memcpy(copy, p.plane + at, last_byte - at + 1);
      return V::LoadWindow(copy);
    };

    // The bytes of each lane's 2x2 block, as two 16-bit pairs (left byte
    // low): `top` at element index `at`, `bottom` one row below.
    auto blocks = [&](I cx, I cy, I* top, I* bottom) __attribute__((always_inline)) {
      // A smooth map keeps a vector's blocks within a few columns and at
      // most two rows: then windows of the plane's rows hold every block
      // and a byte permutation picks them out. Elsewhere (seams, strong
      // minification, unseen texels next to seen ones) each block is read
      // on its own.
      const int32_t bx = Min32(V::First(cx), V::Last(cx));
      const int32_t by = Min32(V::First(cy), V::Last(cy));
      const I dx = V::Sub(cx, V::SetI(bx)), dy = V::Sub(cy, V::SetI(by));
      if (V::AllBelow(dx, V::kWindow - 1) && V::AllBelow(dy, 2)) {
        const int64_t at0 = static_cast<int64_t>(by - p.y0) * p.row_stride + (bx - p.x0);
        const M second_row = V::Less(V::SetI(by), cy);
        // The third row serves the blocks that start on the second; it is
        // read always, as a branch on the lanes would often be mispredicted.
        const int64_t at1 = at0 + p.row_stride, at2 = at1 + p.row_stride;
        I p0, p1, p2;
        if (at2 + V::kWindow - 1 <= last_byte) {
          p0 = V::Pairs(V::LoadWindow(p.plane + at0), dx);
          p1 = V::Pairs(V::LoadWindow(p.plane + at1), dx);
          p2 = V::Pairs(V::LoadWindow(p.plane + at2), dx);
        } else {
          p0 = V::Pairs(window_at(at0), dx);
          p1 = V::Pairs(window_at(at1), dx);
          p2 = V::Pairs(window_at(at2), dx);
        }
        // The next output rows read the rows below, at about these columns:
        // ask for them now, as the processor's own prefetch misses these
        // strided reads. (Lines a kilobyte further right were slower, by a
        // fifth of the warp on planes in small pages.)
        __builtin_prefetch(p.plane + at2 + p.row_stride);
        __builtin_prefetch(p.plane + at2 + 2 * int64_t{p.row_stride});
        *top = V::SelectI(second_row, p1, p0);
        *bottom = V::SelectI(second_row, p2, p1);
        return;
      }
      const I at = V::Add(V::Sub(cx, x0), V::MulLo(V::Sub(cy, y0), row_stride));
      alignas(64) int32_t index[kLanes], pair[2][kLanes];
      V::StoreI(index, at);
      for (int l = 0; l < kLanes; ++l) {
        const uint8_t* b = p.plane + index[l];
        pair[0][l] = b[0] | (b[1] << 8);
        pair[1][l] = b[p.row_stride] | (b[p.row_stride + 1] << 8);
      }
      *top = V::LoadI(pair[0]);
      *bottom = V::LoadI(pair[1]);
    };

    // One vector of output pixels from column i, in the reference's
    // arithmetic.
    auto vector = [&](int32_t i) __attribute__((always_inline)) {
      auto map_value = [&](int k) __attribute__((always_inline)) {
        return V::AddF(V::MulF(V::Load(row1 + k * pw + i), wy1),
                       V::MulF(V::Load(row0 + k * pw + i), wy0));
      };
      const F u = map_value(0), v = map_value(1);
      const F sx = V::Sub(V::MulF(V::AddF(u, half), uv_scale), half);
      const F sy = V::Sub(V::MulF(V::MulF(V::AddF(v, half), uv_scale), aspect), half);
      const I jx = V::Trunc(sx), jy = V::Trunc(sy);
      const F gx = Weight01(V::Sub(sx, V::ToFloat(jx)));
      const F gy = Weight01(V::Sub(sy, V::ToFloat(jy)));

      const I cx = Clamp(jx, x0, cx_max), cy = Clamp(jy, y0, cy_max);
      I top, bottom;
      blocks(cx, cy, &top, &bottom);
      // Pairs hold nothing above their two bytes.
      const F lt = V::ToFloat(V::And(top, byte)), rt = V::ToFloat(V::ShiftRight8(top));
      const F lb = V::ToFloat(V::And(bottom, byte)), rb = V::ToFloat(V::ShiftRight8(bottom));

      F t00 = lt, t10 = rt, t01 = lb, t11 = rb;
      // Where every tap of the vector lies inside the plane (jx and jy below
      // its last column and row), the block starts at (jx, jy) and its bytes
      // are the taps; positions that are not finite never get here.
      const bool interior = p.channel_inside && V::AllBelow(V::Sub(jx, x0), p.x1 - p.x0) &&
                            V::AllBelow(V::Sub(jy, y0), p.y1 - p.y0);
      M finite_position = V::All();
      if (!interior) {
        // Column jx, clamped into the plane, is the block's left column
        // unless jx reaches the last column; column jx + 1 only when jx
        // lies left of the plane. Rows alike. Clamped taps (the plain
        // kernel) and taps inside the plane (the others) both follow this.
        const M before_last_col = V::Less(jx, x1), left_of_plane = V::Less(jx, x0);
        const M before_last_row = V::Less(jy, y1), above_plane = V::Less(jy, y0);
        const F near_top = V::Select(before_last_col, lt, rt);
        const F far_top = V::Select(left_of_plane, lt, rt);
        const F near_bottom = V::Select(before_last_col, lb, rb);
        const F far_bottom = V::Select(left_of_plane, lb, rb);
        t00 = V::Select(before_last_row, near_top, near_bottom);
        t10 = V::Select(before_last_row, far_top, far_bottom);
        t01 = V::Select(above_plane, near_top, near_bottom);
        t11 = V::Select(above_plane, far_top, far_bottom);
        if constexpr (kFeathering) {
          // Taps outside the plane (or of a channel the input lacks) are
          // the background.
          const M in_x0 = V::AndNot(left_of_plane, V::Not(V::Less(x1, jx)));
          const M in_x1 = V::AndNot(V::Less(jx, x0_before), before_last_col);
          M in_y0 = V::AndNot(above_plane, V::Not(V::Less(y1, jy)));
          M in_y1 = V::AndNot(V::Less(jy, y0_before), before_last_row);
          if (!p.channel_inside) in_y0 = in_y1 = V::None();
          t00 = V::Select(V::AndM(in_x0, in_y0), t00, b);
          t10 = V::Select(V::AndM(in_x1, in_y0), t10, b);
          t01 = V::Select(V::AndM(in_x0, in_y1), t01, b);
          t11 = V::Select(V::AndM(in_x1, in_y1), t11, b);
          finite_position = V::AndM(V::Finite(sx), V::Finite(sy));
        }
      }

      const F rest_x = V::Sub(one, gx), rest_y = V::Sub(one, gy);
      const F sample =
          V::AddF(V::MulF(V::AddF(V::MulF(t11, gx), V::MulF(t01, rest_x)), gy),
                  V::MulF(V::AddF(V::MulF(t10, gx), V::MulF(t00, rest_x)), rest_y));
      F r = sample;
      if constexpr (kFeathering) {
        const F w = map_value(2);
        const F faded = V::AddF(V::MulF(V::Sub(one, V::MulF(w, w)), V::Sub(sample, b)), b);
        r = V::Select(V::AndM(finite_position, V::Finite(w)), faded, b);
      }
      // The low 8 bits of the truncated value: nothing saturates or rounds.
      V::StoreLowBytes(out + i, V::Trunc(r));
    };

    int32_t s = 0;
    if constexpr (V::kPositionRows) {
      // Where the processor has a fixed-point form of two vectors, it takes
      // the pixels it can (all taps inside the plane, close together); the
      // others go to the vectors above.
      typename V::PositionRows rows;
      if (V::StartPositionRows(g, p, row0, row1, fy, &rows)) {
        while (true) {
          s = V::template TwoVectorsFrom<kFeathering>(rows, s, g.width, out);
          if (s + 2 * kLanes > g.width) break;
          vector(s);
          vector(s + kLanes);
          s += 2 * kLanes;
        }
      }
    }
    for (; s < g.width; s += kLanes) vector(VectorStart(s, g.width));
  }
};

template <typename V>
warp::simd::RowFunctions FunctionsOf(bool feathering) {
  return {Rows<V>::MapRow,
          feathering ? Rows<V>::template PixelRow<true> : Rows<V>::template PixelRow<false>,
          V::kPositionRows};
}
