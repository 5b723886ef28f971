#include "vr/pelton/stitch/camera_frame_stitcher.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <cstdlib>

#include "absl/strings/str_cat.h"
#include "glog/logging.h"
#include "vision/sfm/numeric/rotation_matrix.h"
#include "thread/cpu_budget.h"
#include "thread/task_pool.h"
#include "vr/pelton/common/blocking_closure.h"
#include "warp/warp.h"

namespace vr_pelton {

// Rows per piece of a background fill: small enough that a slow worker
// holds up little, large enough that queueing costs nothing beside it.
constexpr int kFillRows = 32;

// Background fill of the part of a plane the warp leaves alone: every byte
// outside the window [x0, x1] x [y0, y1] (bytes and rows, inclusive; x0 > x1
// or y0 > y1 for none) gets `pattern`, which repeats along each row from its
// first byte; `pattern_size` divides x0 and x1 + 1.
struct BackgroundFill {
  uint8_t* data;
  int64_t stride;
  int width, height;
  int x0, x1, y0, y1;
  uint8_t pattern[4];
  int pattern_size;

  void Span(uint8_t* row, int from, int to) const {
    if (from >= to) return;
    if (pattern_size == 1) {
      std::memset(row + from, pattern[0], to - from);
      return;
    }
    for (int x = from; x < to; ++x) row[x] = pattern[x % pattern_size];
  }

  void Rows(int from, int to) const {
    for (int r = from; r < to; ++r) {
      uint8_t* row = data + r * stride;
      if (r < y0 || r > y1 || x0 > x1) {
        Span(row, 0, width);
      } else {
        Span(row, 0, x0);
        Span(row, x1 + 1, width);
      }
    }
  }
};

namespace {

// The warp kernels write outputs of at least 16 x 8; chroma planes are half
// the luma size.
constexpr int kMinOutputWidth = 32;
constexpr int kMinOutputHeight = 16;

int PoolSize() { return std::min(UsableCores(), 32); }

// Scratch memory of the warp kernels (up to a few MB a call, several calls
// a frame): from the engine's fork-excluded pool, which keeps freed blocks
// for the next call, instead of fresh mappings that fault in page by page on
// every frame (glibc maps and unmaps aligned blocks of this size on each
// call) and that the host's forks would copy. Blocks from 64 KB up are
// pooled, rounded up to the pool's smallest mapped size; Halide wants its
// blocks aligned to 128 bytes, and pooled blocks are page-aligned.
constexpr size_t kPooledWarpBytes = size_t{64} << 10;

void* WarpMalloc(void*, size_t bytes) {
  if (bytes >= kPooledWarpBytes) {
    return AllocateForkExcluded(std::max(bytes, kForkExcludedMinimumBytes));
  }
  void* p = nullptr;
  return posix_memalign(&p, 128, std::max<size_t>(bytes, 1)) == 0 ? p : nullptr;
}

// Blocks that did not come from the pool go back to the heap.
void WarpFree(void*, void* block) { FreeForkExcluded(block); }

// The warp's parallel loops run on the engine's task pool, whose idle
// threads sleep at once; the runtime's own pool yields the core some forty
// times first after every loop, several loops a frame, which takes cores from
// the codecs' threads beside it and slows the loop that waits on a thread
// another process holds.
int WarpParallelFor(void* context, halide_task_t task, int min, int size, uint8_t* closure) {
  return TaskPool::Get().Run(context, task, min, size, closure);
}

// The warp runtime's settings: its allocator, and its loops' threads sized
// to the cores this process may run on (the runtime's default is the
// machine's count) unless the user chose a count for it (HL_NUM_THREADS).
// Made when the engine is loaded, before any warp call can be in flight: a
// block must go back to the allocator that made it, and the photo
// conversion calls the warp on its own.
bool ConfigureWarpRuntime() {
  halide_set_custom_malloc(WarpMalloc);
  halide_set_custom_free(WarpFree);
  const char* chosen = getenv("HL_NUM_THREADS");
  int threads = chosen != nullptr ? atoi(chosen) : 0;
  if (threads <= 0) threads = UsableCores();
  halide_set_num_threads(threads);
  TaskPool::Get(threads);
  halide_set_custom_do_par_for(WarpParallelFor);
  return true;
}

const bool warp_runtime_configured = ConfigureWarpRuntime();

std::string SizeText(int w, int h) { return absl::StrCat(w, "x", h); }

// Projects a direction into `camera` and returns whether it gave a pixel,
// which `uv` then holds (x wrapped into the image when the camera wraps),
// with its edge mask. The camera's own answer is not looked at: a lens that
// sees beyond 90 degrees still gives a usable pixel for a ray behind it.
bool ProjectAndGetFeatherMask(const GeneralizedCamera& camera, const double* point, float f,
                              float* uv, float* mask) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  double pixel[2] = {nan, nan};
  camera.Project(point, pixel);
  // A camera that refuses a direction may leave the pixel unwritten.
  if (!std::isfinite(pixel[0]) || !std::isfinite(pixel[1])) return false;
  double x = pixel[0];
  const double modulus = camera.GetModulusX();
  if (modulus > 0) {
    double u = std::fmod(x, modulus);
    if (x < 0) u += modulus;
    if (u >= 0 && u <= camera.ImageSizeX()) x = u;
  }
  uv[0] = static_cast<float>(x);
  uv[1] = static_cast<float>(pixel[1]);
  *mask = f <= 0 ? 1.0f
                 : GetFeatherMask(static_cast<float>(camera.ImageSizeX()),
                                  static_cast<float>(camera.ImageSizeY()), uv[0], uv[1], f);
  return true;
}

// A descriptor of 8-bit pixels: x, y and channel dimensions.
void SetBytes(uint8_t* host, int x_extent, int x_stride, int y_extent, int y_stride, int channels,
              int channel_stride, halide_buffer_t* b) {
  b->device = 0;
  b->device_interface = nullptr;
  b->host = host;
  b->flags = 0;
  b->type = halide_type_t(halide_type_uint, 8, 1);
  b->dimensions = 3;
  b->dim[0] = {0, x_extent, x_stride, 0};
  b->dim[1] = {0, y_extent, y_stride, 0};
  b->dim[2] = {0, channels, channel_stride, 0};
  b->padding = nullptr;
}

// Narrows a buffer to [x0, x1] × [y0, y1] (inclusive) of its own
// coordinates, which the narrowed buffer keeps.
void Crop(int x0, int x1, int y0, int y1, halide_buffer_t* b) {
  const int elem = b->type.bytes();
  b->host += (int64_t{x0 - b->dim[0].min} * b->dim[0].stride +
              int64_t{y0 - b->dim[1].min} * b->dim[1].stride) *
             elem;
  b->dim[0].min = x0;
  b->dim[0].extent = x1 - x0 + 1;
  b->dim[1].min = y0;
  b->dim[1].extent = y1 - y0 + 1;
}

BackgroundFill WholePlane(Frame::Plane& plane, uint8_t value) {
  return {plane.ImageData(), plane.WidthStep(), plane.Width(), plane.Height(), 0, -1, 0, -1,
          {value, value, value, value}, 1};
}

BackgroundFill OutsideBox(Frame::Plane& plane, uint8_t value, int x0, int x1, int y0, int y1) {
  BackgroundFill f = WholePlane(plane, value);
  f.x0 = x0;
  f.x1 = x1;
  f.y0 = y0;
  f.y1 = y1;
  return f;
}

// Queues the fills in pieces of rows on `pool`, each piece running `done`
// when written; returns the number of pieces.
int ScheduleFills(const std::vector<BackgroundFill>& fills, ThreadPool* pool,
                  BlockingClosure* done) {
  int pieces = 0;
  for (const BackgroundFill& f : fills) {
    for (int r = 0; r < f.height; r += kFillRows) {
      const int to = std::min(f.height, r + kFillRows);
      pool->Schedule([&f, r, to, done] {
        f.Rows(r, to);
        done->Run();
      });
      ++pieces;
    }
  }
  return pieces;
}

// Whether `second` starts where `first` ends, so the two can be one buffer
// with a channel dimension.
bool Contiguous(const WImageC<uint8_t, 1>& first, const WImageC<uint8_t, 1>& second) {
  return first.ImageData() != nullptr &&
         first.ImageData() + int64_t{first.WidthStep()} * first.Height() == second.ImageData() &&
         first.Width() == second.Width() && first.Height() == second.Height() &&
         first.WidthStep() == second.WidthStep();
}

}  // namespace

float GetFeatherMask(float w, float h, float x, float y, float f) {
  if (f <= 0) return 1.0f;
  const float dx = std::min(std::min(w - x - 1, x) / f, 1.0f);
  const float dy = std::min(std::min(h - y - 1, y) / f, 1.0f);
  return std::max(0.0f, 1.0f - (1.0f - dx) * (1.0f - dx) - (1.0f - dy) * (1.0f - dy));
}

void BoxHalfSize(const WImageC<uint8_t, 1>& src, WImageBufferC<uint8_t, 1>* dst) {
  const int w = src.Width(), h = src.Height();
  const int hw = (w + 1) / 2, hh = (h + 1) / 2;
  if (dst->IsNull() || dst->Width() != hw || dst->Height() != hh) dst->Allocate(hw, hh);
  for (int r = 0; r < hh; ++r) {
    const uint8_t* top = src.Row(2 * r);
    const uint8_t* bottom = src.Row(std::min(2 * r + 1, h - 1));
    uint8_t* out = dst->Row(r);
    for (int c = 0; c < hw; ++c) {
      const int c0 = 2 * c, c1 = std::min(2 * c + 1, w - 1);
      out[c] = static_cast<uint8_t>((top[c0] + top[c1] + bottom[c0] + bottom[c1]) >> 2);
    }
  }
}

CameraFrameStitcher::CameraFrameStitcher(const FrameStitcherOptions& options,
                                         const GeneralizedCamera& input_camera,
                                         const GeneralizedCamera& feather_camera,
                                         const GeneralizedCamera& output_camera)
    : options_(options),
      input_camera_(input_camera),
      feather_camera_(feather_camera),
      output_camera_(output_camera) {
  const int width = output_camera_.ImageSizeX(), height = output_camera_.ImageSizeY();
  if (!options_.high_quality_resampler && options_.coordinate_map_divisor > 0) {
    scale_ = std::max(1, std::min(width, height) / options_.coordinate_map_divisor);
  }
  pool_ = std::make_unique<ThreadPool>("camera_frame_stitcher_update_coord_map_", PoolSize());
  CHECK(input_camera.ImageSizeX() == feather_camera.ImageSizeX());
  CHECK(input_camera.ImageSizeY() == feather_camera.ImageSizeY());
  pool_->StartWorkers();
  map_width_ = std::max(2, (width - 2) / scale_ + 2);
  map_height_ = std::max(2, (height - 2) / scale_ + 2);
  coordinate_map_.assign(static_cast<size_t>(map_width_) * map_height_ * 3, 0.0f);
}

CameraFrameStitcher::~CameraFrameStitcher() { pool_->Shutdown(); }

util::Status CameraFrameStitcher::SetOutputBuffer(const Frame& output) {
  const int width = output_camera_.ImageSizeX(), height = output_camera_.ImageSizeY();
  if (width < kMinOutputWidth || height < kMinOutputHeight) {
    return util::InvalidArgumentError(absl::StrCat("Output of ", SizeText(width, height),
                                                   " is smaller than the minimum of ",
                                                   SizeText(kMinOutputWidth, kMinOutputHeight)));
  }
  // Expected size of each plane, in the plane's own units (bytes for packed
  // planes).
  std::vector<std::array<int, 2>> expected;
  switch (output.format) {
    case YUV420P:
      if (width % 2 != 0 || height % 2 != 0) {
        return util::InvalidArgumentError(absl::StrCat(
            "A 4:2:0 output needs an even width and height, not ", SizeText(width, height)));
      }
      expected = {{width, height}, {width / 2, height / 2}, {width / 2, height / 2}};
      break;
    case UYVY422:
      if (width % 2 != 0) {
        return util::InvalidArgumentError(
            absl::StrCat("A 4:2:2 output needs an even width, not ", SizeText(width, height)));
      }
      expected = {{2 * width, height}};
      break;
    case RGB:
      expected = {{3 * width, height}};
      break;
    default:
      return util::InvalidArgumentError(
          absl::StrCat("Unexpected frame format ", static_cast<int>(output.format)));
  }
  for (size_t p = 0; p < expected.size(); ++p) {
    const Frame::Plane& plane = output.planes[p];
    if (plane.ImageData() == nullptr || plane.Width() != expected[p][0] ||
        plane.Height() != expected[p][1]) {
      return util::InvalidArgumentError(
          absl::StrCat("Output frame plane ", p, " is ", SizeText(plane.Width(), plane.Height()),
                       "; the output camera of ", SizeText(width, height), " needs ",
                       SizeText(expected[p][0], expected[p][1])));
    }
  }
  format_ = output.format;
  luma_only_ = output.luma_only;
  output_planes_ = output.planes;
  has_output_ = true;
  return util::OkStatus();
}

void CameraFrameStitcher::SetCameraRotation(const std::array<double, 3>& angle_axis) {
  if (angle_axis == rotation_) return;
  rotation_ = angle_axis;
  rotation_matrix_ = vision::sfm::RotationMatrixFromAngleAxis(rotation_.data());
  map_dirty_ = true;
}

bool CameraFrameStitcher::ShouldCrop() const {
  if (xmin_ > xmax_ || ymin_ > ymax_) return false;  // nothing covered
  const int64_t box = int64_t{xmax_ - xmin_ + 1} * (ymax_ - ymin_ + 1);
  const int64_t half = int64_t{output_camera_.ImageSizeX()} * output_camera_.ImageSizeY() / 2;
  return box < half;
}

void CameraFrameStitcher::FillMapRow(int j) {
  const float inf = std::numeric_limits<float>::infinity();
  const double modulus_out = output_camera_.GetModulusX();
  const int width = output_camera_.ImageSizeX();
  const float f_in = static_cast<float>(
      options_.feathering * std::max(input_camera_.ImageSizeX(), input_camera_.ImageSizeY()));
  const float f_out = static_cast<float>(options_.feathering * std::min(map_width_, map_height_));
  const bool wraps_once = modulus_out > 0 && std::abs(modulus_out - width) < 0.5;
  const float rf = static_cast<float>(f_in / (input_camera_.FocalLength() * M_PI / 2));
  const double behind = std::sin(-2 * M_PI / map_width_);
  const bool distinct_feather = &feather_camera_ != &input_camera_;

  for (int i = 0; i < map_width_; ++i) {
    float* t = &coordinate_map_[(static_cast<size_t>(j) * map_width_ + i) * 3];
    t[0] = inf;
    t[1] = inf;
    t[2] = 1.0f;
    const double p[2] = {static_cast<double>(i) * scale_, static_cast<double>(j) * scale_};
    double origin[3], d[3];
    output_camera_.PixelToRay(p, origin, d);
    if (modulus_out <= 0) {
      // Rays of positions outside the output camera's image domain do not
      // come back to them.
      const double point[4] = {d[0], d[1], d[2], 0};
      double q[2] = {std::numeric_limits<double>::quiet_NaN(), 0};
      output_camera_.Project(point, q);
      if (!(std::abs(q[0] - p[0]) <= 1 && std::abs(q[1] - p[1]) <= 1)) continue;
    }
    const Eigen::Vector3d dr = rotation_matrix_.transpose() * Eigen::Vector3d(d[0], d[1], d[2]);
    if (!options_.include_rays_behind && dr.z() < behind) continue;
    const double point[4] = {dr.x(), dr.y(), dr.z(), 0};
    float uv[2], m_in;
    if (!ProjectAndGetFeatherMask(input_camera_, point, f_in, uv, &m_in)) continue;
    float w = 1.0f;
    if (options_.feather_input_edges) {
      w = std::min(w, m_in);
      if (distinct_feather) {
        float fuv[2], m_feather;
        if (!ProjectAndGetFeatherMask(feather_camera_, point, f_in, fuv, &m_feather)) continue;
        w = std::min(w, m_feather);
      }
    }
    if (options_.feather_output_edges) {
      const float x = wraps_once ? f_out : static_cast<float>(i);
      w = std::min(
          w, GetFeatherMask(static_cast<float>(map_width_), static_cast<float>(map_height_), x,
                            static_cast<float>(j), f_out));
    }
    if (options_.feather_forward_hemisphere) {
      const float a = static_cast<float>(2 * std::acos(std::min(1.0, dr.z())) / M_PI);
      float s = 1.0f;
      if (!(1.0f - rf > a)) {
        const float e = (a - 1.0f + rf) / rf;
        s = std::max(0.0f, 1.0f - e * e);
      }
      w = std::min(w, s);
    }
    t[0] = uv[0];
    t[1] = uv[1];
    t[2] = std::sqrt(1.0f - w);
  }
}

void CameraFrameStitcher::UpdateCoordinateMap() {
  BlockingClosure done;
  for (int j = 0; j < map_height_; ++j) {
    pool_->Schedule([this, j, &done] {
      FillMapRow(j);
      done.Run();
    });
  }
  done.WaitForNum(map_height_);

  const int width = output_camera_.ImageSizeX(), height = output_camera_.ImageSizeY();
  xmin_ = width;
  xmax_ = 0;
  ymin_ = height;
  ymax_ = 0;
  for (int j = 0; j < map_height_; ++j) {
    for (int i = 0; i < map_width_; ++i) {
      if (texel(i, j)[2] == 1.0f) continue;
      xmin_ = std::min(xmin_, i * scale_);
      xmax_ = std::max(xmax_, i * scale_);
      ymin_ = std::min(ymin_, j * scale_);
      ymax_ = std::max(ymax_, j * scale_);
    }
  }
  xmin_ = std::max(xmin_, 0);
  xmax_ = std::min(xmax_, width - 1);
  ymin_ = std::max(ymin_, 0);
  ymax_ = std::min(ymax_, height - 1);
  if (ShouldCrop()) {
    // The warp writes at least 16 x 8 pixels of every plane, and chroma is
    // half the luma size: widen a smaller box inside the image.
    auto widen = [](int* lo, int* hi, int need, int size) {
      while (*hi - *lo + 1 < need && (*hi < size - 1 || *lo > 0)) {
        if (*hi < size - 1) ++*hi;
        if (*hi - *lo + 1 < need && *lo > 0) --*lo;
      }
    };
    widen(&xmin_, &xmax_, kMinOutputWidth, width);
    widen(&ymin_, &ymax_, kMinOutputHeight, height);
  }

  halide_buffer_t* b = coordinate_buffer_.get();
  b->device = 0;
  b->device_interface = nullptr;
  b->host = reinterpret_cast<uint8_t*>(coordinate_map_.data());
  b->flags = 0;
  b->type = halide_type_t(halide_type_float, 32, 1);
  b->dimensions = 3;
  b->dim[0] = {0, map_width_, 3, 0};
  b->dim[1] = {0, map_height_, 3 * map_width_, 0};
  b->dim[2] = {0, 3, 1, 0};
  b->padding = nullptr;
  if (ShouldCrop()) {
    Crop(xmin_ / scale_, xmax_ / scale_, ymin_ / scale_, ymax_ / scale_, b);
  }
  map_dirty_ = false;
  ++map_updates_;
}

util::Status CameraFrameStitcher::Stitch(int index, const Frame& input) {
  CHECK(index == 0) << "CameraFrameStitcher works with a single eye";
  if (!has_output_) {
    return util::FailedPreconditionError(
        "Stitch needs an output frame: call SetOutputBuffer first");
  }
  if (map_dirty_) UpdateCoordinateMap();
  if (options_.high_quality_resampler) {
    return util::UnimplementedError("high_quality_resampler is not available");
  }
  if (input.format != format_) {
    return util::InvalidArgumentError(absl::StrCat("Input frame format ",
                                                   static_cast<int>(input.format),
                                                   " differs from the output's ", format_));
  }
  util::Status status = BuildInputBuffers(input);
  if (!status.ok()) return status;
  BuildOutputBuffers();
  return Warp();
}

util::Status CameraFrameStitcher::BuildInputBuffers(const Frame& input) {
  input_buffers_.clear();
  const Frame::Plane& p0 = input.planes[0];
  if (p0.ImageData() == nullptr || p0.Width() <= 0 || p0.Height() <= 0) {
    return util::InvalidArgumentError("Input frame has no pixels");
  }
  switch (format_) {
    case RGB: {
      input_buffers_.emplace_back();
      SetBytes(const_cast<uint8_t*>(p0.ImageData()), p0.Width() / 3, 3, p0.Height(), p0.WidthStep(),
               3, 1, input_buffers_.back().get());
      break;
    }
    case UYVY422: {
      const int bytes = p0.Width();
      uint8_t* data = const_cast<uint8_t*>(p0.ImageData());
      input_buffers_.emplace_back();
      SetBytes(data + 1, bytes / 2, 2, p0.Height(), p0.WidthStep(), 1, 1,
               input_buffers_.back().get());
      input_buffers_.emplace_back();
      SetBytes(data, bytes / 4, 4, p0.Height(), p0.WidthStep(), 2, 2, input_buffers_.back().get());
      break;
    }
    case YUV420P: {
      std::array<const WImageC<uint8_t, 1>*, 3> planes = {&input.planes[0], &input.planes[1],
                                                          &input.planes[2]};
      const double in_focal = input_camera_.FocalLength();
      const double out_focal = output_camera_.FocalLength();
      if (in_focal * 0.25 / out_focal > options_.blur_threshold) {
        const int octaves = std::max(0, static_cast<int>(std::log2(in_focal / out_focal)));
        LOG_FIRST_N(INFO, 1) << "Blur num octaves = " << octaves;
        for (int p = 0; p < 3; ++p) {
          if (planes[p]->ImageData() == nullptr || planes[p]->Width() <= 0 ||
              planes[p]->Height() <= 0) {
            return util::InvalidArgumentError(absl::StrCat("Input plane ", p, " has no pixels"));
          }
          if (octaves == 0) {
            blur_buffers_[p].Allocate(planes[p]->Width(), planes[p]->Height());
            blur_buffers_[p].CopyFrom(*planes[p]);
          } else {
            BoxHalfSize(*planes[p], &blur_buffers_[p]);
            WImageBufferC<uint8_t, 1> half;
            for (int k = 1; k < octaves; ++k) {
              BoxHalfSize(blur_buffers_[p], &half);
              std::swap(blur_buffers_[p], half);
            }
          }
          planes[p] = &blur_buffers_[p];
        }
      }
      const bool merged =
          Contiguous(*planes[1], *planes[2]) && Contiguous(output_planes_[1], output_planes_[2]);
      auto add = [&](const WImageC<uint8_t, 1>& plane, int channels, int channel_stride) {
        input_buffers_.emplace_back();
        SetBytes(const_cast<uint8_t*>(plane.ImageData()), plane.Width(), 1, plane.Height(),
                 plane.WidthStep(), channels, channel_stride, input_buffers_.back().get());
      };
      add(*planes[0], 1, 1);
      if (merged) {
        add(*planes[1], 2, static_cast<int>(planes[2]->ImageData() - planes[1]->ImageData()));
      } else {
        add(*planes[1], 1, 1);
        add(*planes[2], 1, 1);
      }
      break;
    }
  }
  return util::OkStatus();
}

void CameraFrameStitcher::BuildOutputBuffers() {
  output_buffers_.clear();
  const bool crop = ShouldCrop();
  const uint8_t y0 = options_.studio_swing ? 16 : 0;
  // With a crop the warp writes the covered box only; the background goes
  // everywhere else, and only there: the box is overwritten anyway.
  fills_.clear();
  switch (format_) {
    case UYVY422: {
      Frame::Plane& plane = output_planes_[0];
      if (crop) {
        // Whole pixel pairs (4 bytes) whose luma and chroma the warp writes.
        BackgroundFill f = OutsideBox(plane, 128, 4 * ((xmin_ + 1) / 2),
                                      4 * ((xmax_ + 1) / 2) - 1, ymin_, ymax_);
        f.pattern[1] = f.pattern[3] = y0;
        f.pattern_size = 4;
        f.width -= f.width % 4;
        fills_.push_back(f);
      }
      output_buffers_.emplace_back();
      SetBytes(plane.ImageData() + 1, plane.Width() / 2, 2, plane.Height(), plane.WidthStep(), 1, 1,
               output_buffers_.back().get());
      output_buffers_.emplace_back();
      SetBytes(plane.ImageData(), plane.Width() / 4, 4, plane.Height(), plane.WidthStep(), 2, 2,
               output_buffers_.back().get());
      if (crop) {
        Crop(xmin_, xmax_, ymin_, ymax_, output_buffers_[0].get());
        Crop(xmin_ / 2, xmax_ / 2, ymin_, ymax_, output_buffers_[1].get());
      }
      break;
    }
    case RGB: {
      Frame::Plane& plane = output_planes_[0];
      if (crop) fills_.push_back(OutsideBox(plane, 0, 3 * xmin_, 3 * xmax_ + 2, ymin_, ymax_));
      output_buffers_.emplace_back();
      SetBytes(plane.ImageData(), plane.Width() / 3, 3, plane.Height(), plane.WidthStep(), 3, 1,
               output_buffers_.back().get());
      if (crop) Crop(xmin_, xmax_, ymin_, ymax_, output_buffers_[0].get());
      break;
    }
    case YUV420P: {
      if (crop) {
        fills_.push_back(OutsideBox(output_planes_[0], y0, xmin_, xmax_, ymin_, ymax_));
        for (int p = 1; p < 3; ++p) {
          // A luma-only frame leaves chroma to the fill alone.
          fills_.push_back(luma_only_ == 1 ? WholePlane(output_planes_[p], 128)
                                           : OutsideBox(output_planes_[p], 128, xmin_ / 2,
                                                        xmax_ / 2, ymin_ / 2, ymax_ / 2));
        }
      }
      auto add = [&](Frame::Plane& plane, int channels, int channel_stride) {
        output_buffers_.emplace_back();
        SetBytes(plane.ImageData(), plane.Width(), 1, plane.Height(), plane.WidthStep(), channels,
                 channel_stride, output_buffers_.back().get());
      };
      add(output_planes_[0], 1, 1);
      if (input_buffers_.size() == 2) {
        add(output_planes_[1], 2,
            static_cast<int>(output_planes_[2].ImageData() - output_planes_[1].ImageData()));
      } else {
        add(output_planes_[1], 1, 1);
        add(output_planes_[2], 1, 1);
      }
      if (crop) {
        Crop(xmin_, xmax_, ymin_, ymax_, output_buffers_[0].get());
        for (size_t i = 1; i < output_buffers_.size(); ++i) {
          Crop(xmin_ / 2, xmax_ / 2, ymin_ / 2, ymax_ / 2, output_buffers_[i].get());
        }
      }
      break;
    }
  }
}

util::Status CameraFrameStitcher::Warp() {
  const float uv_scale = static_cast<float>(input_buffers_[0].get()->dim[0].extent) /
                         static_cast<float>(input_camera_.ImageSizeX());
  const float scale = static_cast<float>(scale_);
  const bool chroma = !(luma_only_ == 1 || format_ == RGB || output_buffers_.size() < 2 ||
                        input_buffers_.size() < 2);
  // UYVY's fill shares 4-byte pixel pairs with the box's edges: it goes
  // first. Elsewhere the fill, the chroma warp and the luma warp write apart
  // and run at once, all but the luma warp on the pool: the kernels share
  // one thread pool, whose threads left idle at the end of one call's tiles
  // then take the other call's.
  BlockingClosure done;
  int pending = ScheduleFills(fills_, pool_.get(), &done);
  if (format_ == UYVY422) {
    done.WaitForNum(pending);
    pending = 0;
  }
  const bool concurrent_chroma = chroma && format_ == YUV420P;
  int chroma_err = 0;
  size_t chroma_failed = 0;
  std::string chroma_message;
  auto warp_chroma = [&] {
    const float aspect = format_ == YUV420P ? 1.0f : 2.0f;
    for (size_t i = 1; i < output_buffers_.size() && i < input_buffers_.size(); ++i) {
      chroma_err = warp_image_halide_with_uv_feathering(
          input_buffers_[i].get(), coordinate_buffer_.get(), scale * 0.5f, uv_scale * 0.5f, aspect,
          output_buffers_[i].get());
      if (chroma_err != 0) {
        chroma_failed = i;
        chroma_message = warp::LastErrorMessage();
        return;
      }
    }
  };
  if (concurrent_chroma) {
    pool_->Schedule([&] {
      warp_chroma();
      done.Run();
    });
    ++pending;
  }
  int err;
  const char* kernel;
  if (options_.studio_swing && format_ != RGB) {
    kernel = "warp_image_halide_with_y_studio_swing_feathering";
    err = warp_image_halide_with_y_studio_swing_feathering(
        input_buffers_[0].get(), coordinate_buffer_.get(), scale, uv_scale, 1.0f,
        output_buffers_[0].get());
  } else {
    kernel = "warp_image_halide_with_feathering";
    err = warp_image_halide_with_feathering(input_buffers_[0].get(), coordinate_buffer_.get(),
                                            scale, uv_scale, 1.0f, output_buffers_[0].get());
  }
  const std::string message = err != 0 ? warp::LastErrorMessage() : std::string();
  done.WaitForNum(pending);
  if (err != 0) {
    return util::InternalError(
        absl::StrCat(kernel, " failed on plane 0 with error ", err, ": ", message));
  }
  if (chroma && !concurrent_chroma) warp_chroma();
  if (chroma_err != 0) {
    return util::InternalError(
        absl::StrCat("warp_image_halide_with_uv_feathering failed on chroma buffer ",
                     chroma_failed, " with error ", chroma_err, ": ", chroma_message));
  }
  return util::OkStatus();
}

}  // namespace vr_pelton
