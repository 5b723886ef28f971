/*
 * Samples one pixel per feature and packs it into the descriptor's argb. The image layout is
 * bundled into a struct that a callback carries to each visited feature; the pixels are not
 * copied, so they must outlive the call. A feature without an ellipse stops the process.
 */
#include "image/quarrin/features/color.h"

#include <cmath>

#include "base/callback.h"
#include "glog/logging.h"
#include "image/quarrin/features/local_affine.h"

namespace quarrin {
namespace features {
namespace {

struct image_info_t {
  const uint8_t* data;
  int rows;
  int row_stride;
  int cols;
  int col_stride;
  int depth;
  int channel_stride;
};

void SetColorsVisitor(const image_info_t& info, LocalFeature* feature) {
  CHECK(feature->has_ellipse());
  // Floor rather than a cast, which would turn -0.5 into column 0; the range is also tested before
  // narrowing to int.
  const double fx = std::floor(GetDetectionX(feature->ellipse()));
  const double fy = std::floor(GetDetectionY(feature->ellipse()));
  Descriptor* descriptor = feature->mutable_descriptor();
  // Written so that a NaN position counts as outside.
  if (!(fx >= 0 && fx < info.cols && fy >= 0 && fy < info.rows) || info.depth < 1) {
    // Clearing keeps a colour from an earlier run from surviving.
    descriptor->clear_argb();
    return;
  }
  const int x = static_cast<int>(fx), y = static_cast<int>(fy);
  // Widened before multiplying, since row offsets in large images can exceed an int.
  const uint8_t* p = info.data + static_cast<ptrdiff_t>(y) * info.row_stride + static_cast<ptrdiff_t>(x) * info.col_stride;
  uint32_t c0 = p[0], c1 = p[0], c2 = p[0];
  if (info.depth >= 3) {
    c1 = p[info.channel_stride];
    c2 = p[2 * info.channel_stride];
  }
  // Channels 1, 2, 3 give 0xFF010203.
  descriptor->set_argb((255u << 24) | (c0 << 16) | (c1 << 8) | c2);
}

class SetColorsCallback : public Callback1<LocalFeature*> {
 public:
  explicit SetColorsCallback(const image_info_t& info) : info_(info) {}
  bool IsRepeatable() const override { return true; }
  void Run(LocalFeature* feature) override { SetColorsVisitor(info_, feature); }

 private:
  image_info_t info_;
};

}  // namespace

void SetColors(const uint8_t* data, int rows, int row_stride, int cols, int col_stride, int depth,
               int channel_stride, FeatureSet* features) {
  SetColorsCallback callback({data, rows, row_stride, cols, col_stride, depth, channel_stride});
  VisitFeatures(&callback, features);
}

}  // namespace features
}  // namespace quarrin
