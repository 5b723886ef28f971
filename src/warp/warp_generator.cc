// Halide generator of the warp kernels: resamples one 8-bit image through a
// subsampled float coordinate map with bilinear filtering, optionally fading
// each sample toward a fixed background level by a per-texel feather weight.
//
// One generator serves all four kernels; the build runs it once per kernel
// and instruction-set level:
//   feathering=true  background=0|16|128   map of (x, y, weight) texels
//   feathering=false                       map of (x, y) texels, taps clamped
//
// Where the build asks for strict floating point, the arithmetic mirrors
// warp_reference.cc operation by operation and both give the same bytes.
// Where it does not (the FMA level), operations may fuse and reassociate and
// the paired feathering code takes a cheaper form; a byte then differs from
// the reference's by at most 1.

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Halide.h"

namespace {

using Halide::Expr;
using Halide::Func;
using Halide::TailStrategy;
using Halide::Var;

// Truncation toward zero; NaN, infinities and values outside the 32-bit
// range give INT32_MIN, which lies outside every image, so such a position
// reads the background (or the first column or row when taps are clamped).
// (Strict floating point keeps the comparison false for NaN.)
Expr TruncOrOutside(Expr v) {
  return Halide::select(Halide::abs(v) < 2147483648.0f, Halide::cast<int32_t>(v),
                        Halide::Int(32).min());
}

// Like TruncOrOutside where the result lies in the 32-bit range; positions
// beyond it and NaN give one far outside every image instead (positive
// infinity and NaN the largest, the others the nearer end). Where taps
// outside the input read the background, both give the same sample, with
// the same weight (NaN and large positions 1, large negative ones 0), and
// this form is cheaper.
Expr TruncFar(Expr v) {
  Expr below_max = Halide::select(v < 2147483520.0f, v, 2147483520.0f);  // NaN gives the max
  return Halide::cast<int32_t>(Halide::select(below_max > -2147483648.0f, below_max, -2147483648.0f));
}

// Bilinear weight of the far tap: the distance from the near tap limited to
// [0, 1]; NaN gives 1.
Expr Weight01(Expr d) { return Halide::max(Halide::min(d, 1.0f), 0.0f); }

// LoadPair(input(x, y, c), offset, lowest, highest) stands for the bytes at
// element indices i + offset (low) and i + offset + 1 (high) of the input as
// one 16-bit value, where i is the element index of (x, y, c) clamped into
// [lowest, highest]. The lowering pass below replaces it; until then it
// holds an ordinary read of (x, y, c) for bounds inference.
constexpr char kLoadPair[] = "warp_load_pair";

Expr LoadPair(Expr byte, Expr offset, Expr lowest, Expr highest) {
  return Halide::Internal::Call::make(
      Halide::UInt(16), kLoadPair,
      {std::move(byte), std::move(offset), std::move(lowest), std::move(highest)},
      Halide::Internal::Call::PureExtern);
}

// Gathers cost most of a warp on x86, where Halide builds them lane by lane:
// each lane's index moves from a vector register to a general one, and its
// element is loaded and inserted. This pass turns each LoadPair into such a
// gather of 16-bit values, two taps of a row in one load, and puts the
// offset into the base pointer, so that the two rows of a 2x2 block, read
// at one index with different offsets, share their lanes' indices.
//
// The code that needs pair loads sits in a branch of its own, but a select
// between it and the general code may remain in other branches, where both
// sides are computed; the clamp keeps every pair load there inside the
// input too.
class GatherPairs : public Halide::Internal::IRMutator {
  using IRMutator::visit;

  // Values of the enclosing lets, for arguments that common-subexpression
  // elimination moved into one.
  Halide::Internal::Scope<Expr> lets_;

  static Expr Offset(Expr pointer, Expr offset) {
    return Halide::reinterpret(
        Halide::Handle(), Halide::reinterpret(Halide::UInt(64), pointer) +
                              Halide::reinterpret(Halide::UInt(64), Halide::cast<int64_t>(offset)));
  }

  // Lets that nothing uses any more (pair loads lifted out of a select
  // that specialization resolved the other way) are dropped rather than
  // left for the code generator.
  template <typename LetOrLetStmt, typename Body>
  Body VisitLet(const LetOrLetStmt* op, const Body& body) {
    Body mutated;
    {
      Halide::Internal::ScopedBinding<Expr> bind(lets_, op->name, op->value);
      mutated = mutate(body);
    }
    if (HasPairLoad(op->value) && !Halide::Internal::stmt_or_expr_uses_var(mutated, op->name)) {
      return mutated;
    }
    return LetOrLetStmt::make(op->name, mutate(op->value), mutated);
  }

  static bool HasPairLoad(const Expr& e) {
    struct Finder : public Halide::Internal::IRGraphVisitor {
      using IRGraphVisitor::visit;
      bool found = false;
      void visit(const Halide::Internal::Call* op) override {
        found = found || op->name == kLoadPair;
        IRGraphVisitor::visit(op);
      }
    } finder;
    e.accept(&finder);
    return finder.found;
  }

  Halide::Internal::Stmt visit(const Halide::Internal::LetStmt* op) override {
    return VisitLet(op, op->body);
  }
  Expr visit(const Halide::Internal::Let* op) override { return VisitLet(op, op->body); }

  Expr visit(const Halide::Internal::Call* op) override {
    using namespace Halide::Internal;
    if (op->name != kLoadPair) return IRMutator::visit(op);
    Expr byte = op->args[0];
    while (const Variable* var = byte.as<Variable>()) {
      if (!lets_.contains(var->name)) break;
      byte = lets_.get(var->name);
    }
    const Load* load = byte.as<Load>();
    _halide_user_assert(op->args.size() == 4 && load != nullptr &&
                        load->type.lanes() == op->type.lanes() && is_const_one(load->predicate))
        << "unexpected arguments of " << kLoadPair << ": " << op->args[0];
    auto pair_at = [](Expr address) {
      const std::string at = unique_name("pair_at");
      Expr pair = Load::make(Halide::UInt(8, 2), at, Ramp::make(0, 1, 2), Halide::Buffer<>(),
                             Halide::Internal::Parameter(), const_true(2), ModulusRemainder());
      return Let::make(at, std::move(address), Halide::reinterpret(Halide::UInt(16), pair));
    };
    Expr index = Halide::clamp(mutate(load->index), mutate(op->args[2]), mutate(op->args[3]));
    // Vectorization may have broadcast the scalar offset.
    Expr offset = op->args[1];
    if (const Broadcast* b = offset.as<Broadcast>()) offset = b->value;
    _halide_user_assert(offset.type().is_scalar()) << "a per-lane pair offset: " << offset;
    Expr base = Offset(Variable::make(Halide::Handle(), load->name), mutate(offset));
    if (op->type.is_scalar()) return pair_at(Offset(base, index));
    const int lanes = op->type.lanes();
    const std::string base_name = unique_name("pair_base"), index_name = unique_name("pair_index");
    Expr base_var = Variable::make(Halide::Handle(), base_name);
    Expr index_var = Variable::make(Halide::Int(32, lanes), index_name);
    std::vector<Expr> pairs;
    for (int i = 0; i < lanes; ++i) {
      pairs.push_back(pair_at(Offset(base_var, Shuffle::make_extract_element(index_var, i))));
    }
    return Let::make(base_name, base,
                     Let::make(index_name, index, Shuffle::make_concat(pairs)));
  }
};

class WarpImage : public Halide::Generator<WarpImage> {
 public:
  GeneratorParam<bool> feathering{"feathering", true};
  GeneratorParam<int> background{"background", 0};
  // Interpolate every map row along x once per call, then each output row
  // from two of them: far fewer map reads when the map has few rows, at the
  // cost of a scratch buffer of output width x map rows x channels floats.
  GeneratorParam<bool> from_map_rows{"from_map_rows", false};

  Input<Halide::Buffer<uint8_t>> input{"input", 3};
  Input<Halide::Buffer<float>> uv{"uv", 3};
  Input<float> xy_scale{"xy_scale", 0.0f};
  Input<float> uv_scale{"uv_scale", 0.0f};
  Input<float> pixel_aspect_ratio{"pixel_aspect_ratio", 0.0f};
  Output<Halide::Buffer<uint8_t>> result{"result", 3};

  void generate() {
    const int map_channels = feathering ? 3 : 2;
    Var x("x"), y("y"), c("c"), j("j"), k("k");

    // Map position, taps and weights depend on the column or the row only.
    Func col("col"), row("row");
    {
      Expr mx = Halide::cast<float>(x) / xy_scale;
      Expr ix = TruncOrOutside(mx);
      col(x) = {Halide::clamp(ix, uv.dim(0).min(), uv.dim(0).max()),
                Halide::clamp(ix + 1, uv.dim(0).min(), uv.dim(0).max()),
                Weight01(mx - Halide::cast<float>(ix))};
      Expr my = (Halide::cast<float>(y) / xy_scale) / pixel_aspect_ratio;
      Expr iy = TruncOrOutside(my);
      row(y) = {Halide::clamp(iy, uv.dim(1).min(), uv.dim(1).max()),
                Halide::clamp(iy + 1, uv.dim(1).min(), uv.dim(1).max()),
                Weight01(my - Halide::cast<float>(iy))};
    }
    Expr ix0 = col(x)[0], ix1 = col(x)[1], fx = col(x)[2];
    Expr iy0 = row(y)[0], iy1 = row(y)[1], fy = row(y)[2];

    // The map interpolated along x at map row `jj`, for output column x.
    auto along_x = [&](Expr jj, Expr kk) {
      kk = Halide::clamp(kk, uv.dim(2).min(), uv.dim(2).max());
      return uv(ix1, jj, kk) * fx + uv(ix0, jj, kk) * (1.0f - fx);
    };
    Func map_rows("map_rows");
    if (from_map_rows) {
      map_rows(x, j, k) = along_x(j, k);
      result(x, y, c) = Warped(
          [&](int kk) { return map_rows(x, iy1, kk) * fy + map_rows(x, iy0, kk) * (1.0f - fy); },
          c);
    } else {
      result(x, y, c) =
          Warped([&](int kk) { return along_x(iy1, kk) * fy + along_x(iy0, kk) * (1.0f - fy); }, c);
    }

    // Buffer constraints: any layout for the images, adjacent channels in
    // the map.
    input.dim(0).set_stride(Expr());
    result.dim(0).set_stride(Expr());
    uv.dim(0).set_stride(map_channels);
    uv.dim(2).set_extent(map_channels);

    // Tiles of 8 rows run in parallel, rows in vectors of 16 pixels; the
    // last tile and the last vector shift inward, hence a minimum output of
    // 16 x 8.
    Var yo("yo"), yi("yi");
    Expr interleaved = input.dim(0).stride() == 3 && input.dim(2).stride() == 1 &&
                       input.dim(2).extent() == 3 && result.dim(0).stride() == 3 &&
                       result.dim(2).stride() == 1 && result.dim(2).extent() == 3;
    result.split(y, yo, yi, 8, TailStrategy::ShiftInwards)
        .vectorize(x, 16, TailStrategy::ShiftInwards)
        .reorder(x, yi, yo, c)
        .parallel(yo);
    // Inputs one column wide, or whose columns share one byte, come first:
    // their branches are compiled with Paired() known false and hold no
    // pair loads, which might not stay inside such an input. Then the
    // paired code (16-byte stores when the output is planar), then the
    // other layouts, where any pair load left in a select is clamped into
    // the input, which spans at least two bytes there (see GatherPairs).
    result.specialize(input.dim(0).extent() == 1);
    result.specialize(input.dim(0).stride() == 0);
    result.specialize(Paired()).specialize(result.dim(0).stride() == 1);
    result.specialize(interleaved).reorder(c, x, yi, yo).unroll(c);
    get_pipeline().add_custom_lowering_pass(new GatherPairs);

    if (from_map_rows) {
      map_rows.compute_root()
          .reorder(k, x, j)
          .bound(k, 0, map_channels)
          .unroll(k)
          .vectorize(x, 16, TailStrategy::GuardWithIf)
          .parallel(j);
    }
  }

 private:
  // Whether input columns are adjacent bytes and the input is at least two
  // wide, so that a pixel's two taps of a row can be read as one pair.
  Expr Paired() { return input.dim(0).stride() == 1 && input.dim(0).extent() >= 2; }

  // The output byte at (x, y, c) given the map's value in channel k there.
  Expr Warped(const std::function<Expr(int)>& map_value, Var c) {
    const float b = static_cast<float>(static_cast<int>(background));
    Expr u = map_value(0);
    Expr v = map_value(1);
    Expr sx = (u + 0.5f) * uv_scale - 0.5f;
    Expr sy = ((v + 0.5f) * uv_scale) * pixel_aspect_ratio - 0.5f;
    Expr jx = feathering ? TruncFar(sx) : TruncOrOutside(sx);
    Expr jy = feathering ? TruncFar(sy) : TruncOrOutside(sy);
    Expr gx = Weight01(sx - Halide::cast<float>(jx));
    Expr gy = Weight01(sy - Halide::cast<float>(jy));

    Expr x0 = input.dim(0).min(), x1 = input.dim(0).max();
    Expr y0 = input.dim(1).min(), y1 = input.dim(1).max();
    Expr cc = Halide::clamp(c, input.dim(2).min(), input.dim(2).max());

    // Relaxed floating point (the FMA level) allows a cheaper form of the
    // paired feathering code below; strict levels keep the reference's
    // operations.
    const bool relaxed = !get_target().has_feature(Halide::Target::StrictFloat);
    const bool fast_feather = feathering && relaxed;
    Expr fast_out;

    // Tap values. In general each tap is read at its own clamped position.
    Expr t00, t10, t01, t11;
    {
      auto at = [&](Expr px, Expr py) {
        return Halide::cast<float>(
            input(Halide::clamp(px, x0, x1), Halide::clamp(py, y0, y1), cc));
      };
      t00 = at(jx, jy), t10 = at(jx + 1, jy), t01 = at(jx, jy + 1), t11 = at(jx + 1, jy + 1);
    }
    // When columns are adjacent bytes and the input is at least two wide,
    // every tap is one of the four pixels of the 2x2 block at (cx, cy),
    // which lies inside the input (along y it shrinks to one row when the
    // input has one). Each row of the block is one 16-bit load; see
    // GatherPairs.
    {
      Expr paired = Paired();
      Expr cx = Halide::clamp(jx, x0, x1 - 1);
      Expr cy = Halide::clamp(jy, y0, Halide::max(y1 - 1, y0));
      Expr below = Halide::select(y1 > y0, input.dim(1).stride(), 0);
      // Element indices of the input's first and last bytes, relative to
      // its first pixel, limit both rows' pair loads.
      Expr lowest = Halide::cast<int64_t>(0), highest = Halide::cast<int64_t>(0);
      for (int d = 0; d < 3; ++d) {
        Expr span = Halide::cast<int64_t>(input.dim(d).extent() - 1) *
                    Halide::cast<int64_t>(input.dim(d).stride());
        lowest += Halide::min(span, Halide::cast<int64_t>(0));
        highest += Halide::max(span, Halide::cast<int64_t>(0));
      }
      Expr below64 = Halide::cast<int64_t>(below);
      auto to_int32 = [](Expr v) {
        return Halide::cast<int32_t>(Halide::clamp(v, Halide::cast<int64_t>(Halide::Int(32).min()),
                                                   Halide::cast<int64_t>(Halide::Int(32).max())));
      };
      Expr first = to_int32(lowest - Halide::min(below64, Halide::cast<int64_t>(0)));
      Expr last = to_int32(highest - 1 - Halide::max(below64, Halide::cast<int64_t>(0)));
      // Both rows are read at the block's first pixel, the second with the
      // row stride added to its base pointer.
      Expr top = LoadPair(input(cx, cy, cc), 0, first, last);
      Expr bottom = LoadPair(input(cx, cy, cc), below, first, last);
      auto left = [](Expr pair) { return Halide::cast<float>(pair & 255); };
      auto right = [](Expr pair) { return Halide::cast<float>(pair >> 8); };
      Expr lt = left(top), rt = right(top), lb = left(bottom), rb = right(bottom);
      if (fast_feather) {
        // Each block column's weight is a tent around the tap position
        // relative to the block, q = (jx - cx) + gx: the near tap's 1 - gx
        // where the block starts at jx, the far tap's gx where it starts one
        // to the right of jx (jx left of the input), the near tap's where it
        // starts one to the left (jx on the last column), and 0 once both
        // taps lie outside. Taps outside the input thus weigh nothing and
        // the sample moves toward b by the weights left over, with neither
        // selects nor inside tests per tap. A second block row that the
        // input lacks is pushed out of reach of the tent by a scalar offset.
        Expr second_row = Halide::select(y1 > y0, 1.0f, 1000.0f);
        Expr qx = Halide::cast<float>(jx - cx) + gx;
        Expr qy = Halide::cast<float>(jy - cy) + gy;
        auto tent = [](Expr q) { return Halide::max(1.0f - Halide::abs(q), 0.0f); };
        Expr wl = tent(qx), wr = tent(qx - 1.0f);
        Expr wt = tent(qy), wb = tent(qy - second_row);
        Expr off = wt * (wl * (lt - b) + wr * (rt - b)) + wb * (wl * (lb - b) + wr * (rb - b));
        Expr w = map_value(2);
        // A non-finite weight (an unseen or corrupt texel) keeps nothing of
        // the sample, nor does a channel outside the input. The weight test
        // looks at the exponent bits, which relaxed floating point cannot
        // assume away.
        Expr channel_inside = c >= input.dim(2).min() && c <= input.dim(2).max();
        Expr all_ones = Halide::cast<uint32_t>(Expr(0x7f800000));
        Expr exponent = Halide::reinterpret(Halide::UInt(32), w) & all_ones;
        Expr keep = Halide::select(channel_inside && exponent != all_ones, 1.0f - w * w, 0.0f);
        fast_out = keep * off + b;
      }
      // Column jx clamped into the input is the block's left column unless
      // jx reaches the last column; column jx + 1 only when jx lies left of
      // the input. Rows alike.
      Expr near_top = Halide::select(jx < x1, lt, rt), far_top = Halide::select(jx < x0, lt, rt);
      Expr near_bottom = Halide::select(jx < x1, lb, rb);
      Expr far_bottom = Halide::select(jx < x0, lb, rb);
      if (!fast_feather) {
        t00 = Halide::select(paired, Halide::select(jy < y1, near_top, near_bottom), t00);
        t10 = Halide::select(paired, Halide::select(jy < y1, far_top, far_bottom), t10);
        t01 = Halide::select(paired, Halide::select(jy < y0, near_top, near_bottom), t01);
        t11 = Halide::select(paired, Halide::select(jy < y0, far_top, far_bottom), t11);
      }
    }
    if (feathering) {
      // The inside tests are 32-bit lane masks combined bitwise: boolean
      // vectors of 16 lanes would be packed to bytes and widened again.
      auto lane_mask = [](Expr cond) { return Halide::select(cond, -1, 0); };
      Expr channel_inside = c >= input.dim(2).min() && c <= input.dim(2).max();
      Expr in_x0 = lane_mask(jx >= x0) & lane_mask(jx <= x1);
      Expr in_x1 = lane_mask(jx >= x0 - 1) & lane_mask(jx < x1);
      Expr in_y0 = Halide::select(channel_inside, lane_mask(jy >= y0) & lane_mask(jy <= y1), 0);
      Expr in_y1 = Halide::select(channel_inside, lane_mask(jy >= y0 - 1) & lane_mask(jy < y1), 0);
      t00 = Halide::select((in_x0 & in_y0) < 0, t00, b);
      t10 = Halide::select((in_x1 & in_y0) < 0, t10, b);
      t01 = Halide::select((in_x0 & in_y1) < 0, t01, b);
      t11 = Halide::select((in_x1 & in_y1) < 0, t11, b);
    }
    Expr sample = (t11 * gx + t01 * (1.0f - gx)) * gy + (t10 * gx + t00 * (1.0f - gx)) * (1.0f - gy);

    Expr out = sample;
    if (fast_feather) {
      Expr w = map_value(2);
      Expr faded = (1.0f - w * w) * (sample - b) + b;
      out = Halide::select(Halide::abs(w) < std::numeric_limits<float>::infinity(), faded, b);
      out = Halide::select(Paired(), fast_out, out);
    } else if (feathering) {
      Expr w = map_value(2);
      Expr faded = (1.0f - w * w) * (sample - b) + b;
      // A non-finite map value (a texel the input camera does not see, or a
      // corrupt one) shows the background rather than arithmetic on NaN. A
      // non-finite position already samples exactly b (all four taps lie
      // outside the input), so only the weight needs the test.
      out = Halide::select(Halide::abs(w) < std::numeric_limits<float>::infinity(), faded, b);
    }
    // The low 8 bits of the truncated value: nothing saturates or rounds.
    return Halide::cast<uint8_t>(TruncOrOutside(out));
  }
};

}  // namespace

HALIDE_REGISTER_GENERATOR(WarpImage, warp_image)
