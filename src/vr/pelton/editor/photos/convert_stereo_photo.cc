#include "vr/pelton/editor/photos/convert_stereo_photo.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <exception>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/mman.h>

#include <Eigen/Geometry>

#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "gflags/gflags.h"
#include "glog/logging.h"
#include "image/wimage/portable_io/wimage_io.h"
#include "vr/pelton/editor/photos/jpeg_strips.h"
#include "vr/pelton/editor/photos/parallel_items.h"
#include "vr/pelton/editor/photos/photo_files.h"
#include "vr/pelton/proto/pelton_error_space.h"
#include "vr/pelton/sfm/generalized_camera.h"
#include "vr/pelton/stitch/pano_crop.h"
#include "warp/warp.h"
#include "warp/warp_reference.h"
#include "xmpmeta/gimage.h"
#include "xmpmeta/gpano.h"
#include "xmpmeta/vr_photo_writer.h"
#include "xmpmeta/xmp_data.h"
#include "xmpmeta/xmp_io.h"

DECLARE_int32(maximum_image_size);

namespace vr_pelton {
namespace lathe {
namespace {

constexpr double kDegreesToRadians = M_PI / 180.0;
// Rows of the coordinate map built and warped at a time by one worker: the
// map of a band (width x rows x 3 floats) stays in that core's cache between
// being written and being read by the warp of both eyes.
constexpr int kBandRows = 8;

// The photo's big buffers are first touched by all cores at once: on huge
// pages that costs one page fault per 2 MB instead of one per 4 KB.
void AdviseHugePages(uint8_t* data, int64_t bytes) {
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHugePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void AdviseHugePages(WImageC<uint8_t, 3>* image) {
  AdviseHugePages(image->ImageData(), int64_t{image->WidthStep()} * image->Height());
}

// Decodes an eye into a buffer allocated (on huge pages) before the decoder
// touches it; the decoder reuses a buffer that is large enough.
bool DecodeEye(absl::string_view jpeg, WImageBufferC<uint8_t, 3>* eye) {
  int width = 0;
  int height = 0;
  if (WImageIO::DecodeJPEGHeader(jpeg, &width, &height, nullptr) &&
      int64_t{width} * height <= FLAGS_maximum_image_size && eye->TryAllocate(width, height)) {
    AdviseHugePages(eye);
  }
  return WImageIO::DecodeJPEG(jpeg, eye);
}

halide_buffer_t Buffer(void* host, halide_type_t type, halide_dimension_t* dims) {
  halide_buffer_t buffer = {};
  buffer.host = static_cast<uint8_t*>(host);
  buffer.type = type;
  buffer.dimensions = 3;
  buffer.dim = dims;
  return buffer;
}

// Where each output pixel of a whole equirectangular panorama samples a
// cropped equirectangular input. The output ray at (x, y) is
// (sin θ(x) cos φ(y), sin φ(y), cos θ(x) cos φ(y)), so its four sines and
// cosines are tabled once per column and once per row instead of per pixel.
// A rotation about the vertical axis alone (no pose, or heading only) keeps
// the input's column a function of the output column and its row a function
// of the output row: then the whole map is the two tables.
class EquirectMap {
 public:
  EquirectMap(const GeneralizedCamera& input, const GeneralizedCamera& output,
              const Eigen::Matrix3d& rotation, int width, int height)
      : input_(input),
        rotation_(rotation),
        width_(width),
        modulus_(input.GetModulusX()),
        input_width_(input.ImageSizeX()),
        sin_theta_(width), cos_theta_(width), sin_phi_(height), cos_phi_(height) {
    // The camera's own rays give the tables: on the equator (φ = 0, cos φ = 1)
    // a ray is (sin θ, 0, cos θ), on the middle column (θ = 0) (0, sin φ, cos φ).
    double origin[3];
    double d[3];
    for (int i = 0; i < width; ++i) {
      const double pixel[2] = {static_cast<double>(i), height / 2.0};
      output.PixelToRay(pixel, origin, d);
      sin_theta_[i] = d[0];
      cos_theta_[i] = d[2];
    }
    for (int j = 0; j < height; ++j) {
      const double pixel[2] = {width / 2.0, static_cast<double>(j)};
      output.PixelToRay(pixel, origin, d);
      sin_phi_[j] = d[1];
      cos_phi_[j] = d[2];
    }
    separable_ = rotation(0, 1) == 0 && rotation(1, 0) == 0 && rotation(1, 2) == 0 &&
                 rotation(2, 1) == 0 && rotation(1, 1) == 1;
    if (separable_) {
      u_.resize(width);
      v_.resize(height);
      const int equator = height / 2;
      for (int i = 0; i < width; ++i) u_[i] = Sample(i, equator)[0];
      const int middle = width / 2;
      for (int j = 0; j < height; ++j) v_[j] = Sample(middle, j)[1];
    }
  }

  // Whether the map is the two tables (each row a table lookup).
  bool separable() const { return separable_; }

  // Fills the map rows [first, first + rows): per pixel (u, v, 0), the input
  // position at full weight (no feathering).
  void Fill(int first, int rows, float* map) const {
    for (int j = first; j < first + rows; ++j) {
      float* texel = map + static_cast<size_t>(j - first) * width_ * 3;
      if (separable_) {
        for (int i = 0; i < width_; ++i, texel += 3) {
          texel[0] = u_[i];
          texel[1] = v_[j];
          texel[2] = 0;
        }
        continue;
      }
      for (int i = 0; i < width_; ++i, texel += 3) {
        const std::array<float, 2> uv = Sample(i, j);
        texel[0] = uv[0];
        texel[1] = uv[1];
        texel[2] = 0;
      }
    }
  }

 private:
  std::array<float, 2> Sample(int i, int j) const {
    const Eigen::Vector3d d(sin_theta_[i] * cos_phi_[j], sin_phi_[j], cos_theta_[i] * cos_phi_[j]);
    const Eigen::Vector3d turned = rotation_.transpose() * d;
    const double point[4] = {turned.x(), turned.y(), turned.z(), 0};
    double uv[2] = {std::numeric_limits<double>::infinity(),
                    std::numeric_limits<double>::infinity()};
    input_.Project(point, uv);
    if (modulus_ > 0 && std::isfinite(uv[0])) {
      double u = std::fmod(uv[0], modulus_);
      if (u < 0) u += modulus_;
      if (u >= 0 && u <= input_width_) uv[0] = u;
    }
    return {static_cast<float>(uv[0]), static_cast<float>(uv[1])};
  }

  const GeneralizedCamera& input_;
  const Eigen::Matrix3d rotation_;
  const int width_;
  const double modulus_;
  const int input_width_;
  std::vector<double> sin_theta_, cos_theta_, sin_phi_, cos_phi_;
  bool separable_ = false;
  std::vector<float> u_, v_;
};

// Warps the rows [first, first + rows) of one eye's panorama through their
// coordinate map; `out` is the output's row `first`. 0, or the kernel's error.
int WarpRows(const WImageC<uint8_t, 3>& eye, const float* map, int width, int first, int rows,
             uint8_t* out, int out_step) {
  halide_dimension_t map_dims[3] = {{0, width, 3, 0}, {first, rows, width * 3, 0}, {0, 3, 1, 0}};
  halide_buffer_t uv =
      Buffer(const_cast<float*>(map), halide_type_t(halide_type_float, 32), map_dims);
  halide_dimension_t in_dims[3] = {
      {0, eye.Width(), 3, 0}, {0, eye.Height(), eye.WidthStep(), 0}, {0, 3, 1, 0}};
  halide_buffer_t in = Buffer(const_cast<uint8_t*>(eye.ImageData()),
                              halide_type_t(halide_type_uint, 8), in_dims);
  halide_dimension_t out_dims[3] = {{0, width, 3, 0}, {first, rows, out_step, 0}, {0, 3, 1, 0}};
  halide_buffer_t result = Buffer(out, halide_type_t(halide_type_uint, 8), out_dims);
  // The kernels need results of at least 16 x 8; smaller ones (tiny
  // panoramas) take the same formula in plain C++.
  if (width >= 16 && rows >= 8) {
    return warp_image_halide_with_feathering(&in, &uv, 1.0f, 1.0f, 1.0f, &result);
  }
  warp::WarpReference(warp::WarpKernel::kFeathering, in, uv, 1.0f, 1.0f, 1.0f, &result);
  return 0;
}

// Renders the over-under panorama of two eyes: the whole of it at once, or
// any run of its rows (a strip about to be encoded).
class OverUnderRenderer {
 public:
  OverUnderRenderer(const WImageC<uint8_t, 3>& left, const WImageC<uint8_t, 3>& right,
                    const GeneralizedCamera& input, const GeneralizedCamera& output,
                    const Eigen::Matrix3d& rotation, int width, int height)
      : eyes_{&left, &right},
        coordinates_(input, output, rotation, width, height),
        width_(width),
        height_(height) {}

  // When each map row is cheap to build (a table lookup): building it once
  // per eye then costs nothing worth sharing between the eyes.
  bool cheap_map() const { return coordinates_.separable(); }

  // Renders both eyes whole, the left into `outs[0]`, the right into
  // `outs[1]` (rows `out_step` bytes apart). One set of workers lives for
  // the whole call and takes bands as it frees up; each builds a band's map
  // and warps both eyes through it at once.
  util::Status RenderAll(uint8_t* const outs[2], int out_step) {
    // Bands start every kBandRows rows; a short remainder joins the last
    // band, since the kernels need results at least 8 rows tall.
    const int num_bands = std::max(1, height_ / kBandRows);
    std::atomic<int> warp_error{0};
    // One map buffer per thread, reused band after band.
    std::vector<std::vector<float>> maps(ParallelWorkers(num_bands));
    ForEachItemInParallel(num_bands, [&](int band, int worker) {
      if (warp_error.load() != 0) return;
      const int first = band * kBandRows;
      const int rows = band == num_bands - 1 ? height_ - first : kBandRows;
      std::vector<float>& map = maps[worker];
      map.resize(static_cast<size_t>(width_) * rows * 3);
      coordinates_.Fill(first, rows, map.data());
      for (int e = 0; e < 2; ++e) {
        const int error = WarpRows(*eyes_[e], map.data(), width_, first, rows,
                                   outs[e] + static_cast<int64_t>(first) * out_step, out_step);
        if (error != 0) {
          int none = 0;
          warp_error.compare_exchange_strong(none, error);
          return;
        }
      }
    });
    return WarpStatus(warp_error.load());
  }

  // Renders the rows [first, first + rows) of the over-under image (eyes
  // stacked, height 2 x height) into `pixels`. Each eye's part goes in
  // bands of kBandRows rows (a short remainder joining the last band); a
  // part shorter than the kernels' 8 rows is cut from 8 rendered rows, so
  // every row comes out of the kernel as it does in RenderAll. Needs
  // width >= 16 and height >= 8. `worker` names the calling thread.
  bool RenderRows(int first, int rows, int worker, uint8_t* pixels, int step) {
    Scratch& scratch = ScratchOf(worker);
    for (int e = 0; e < 2; ++e) {
      const int lo = std::max(first, e * height_) - e * height_;
      const int hi = std::min(first + rows, (e + 1) * height_) - e * height_;
      if (lo >= hi) continue;
      auto out_row = [&](int eye_row) {
        return pixels + static_cast<int64_t>(eye_row + e * height_ - first) * step;
      };
      int error = 0;
      if (hi - lo >= kBandRows) {
        for (int band = lo; band < hi && error == 0;) {
          const int band_rows = hi - band < 2 * kBandRows ? hi - band : kBandRows;
          scratch.map.resize(static_cast<size_t>(width_) * band_rows * 3);
          coordinates_.Fill(band, band_rows, scratch.map.data());
          error = WarpRows(*eyes_[e], scratch.map.data(), width_, band, band_rows, out_row(band),
                           step);
          band += band_rows;
        }
      } else {
        const int window = std::min(lo, height_ - kBandRows);
        const int row_bytes = width_ * 3;
        scratch.map.resize(static_cast<size_t>(width_) * kBandRows * 3);
        scratch.rows.resize(static_cast<size_t>(row_bytes) * kBandRows);
        coordinates_.Fill(window, kBandRows, scratch.map.data());
        error = WarpRows(*eyes_[e], scratch.map.data(), width_, window, kBandRows,
                         scratch.rows.data(), row_bytes);
        for (int r = lo; error == 0 && r < hi; ++r) {
          std::memcpy(out_row(r), scratch.rows.data() + static_cast<size_t>(r - window) * row_bytes,
                      row_bytes);
        }
      }
      if (error != 0) {
        int none = 0;
        warp_error_.compare_exchange_strong(none, error);
        return false;
      }
    }
    return true;
  }

  // The status of the RenderRows calls so far.
  util::Status RowsStatus() const { return WarpStatus(warp_error_.load()); }

 private:
  struct Scratch {
    std::vector<float> map;
    std::vector<uint8_t> rows;
  };

  static util::Status WarpStatus(int error) {
    if (error == 0) return util::OkStatus();
    return PeltonStatus(PeltonError::UNEXPECTED_ERROR,
                        absl::StrCat("Warping the photo failed with error ", error));
  }

  Scratch& ScratchOf(int worker) {
    std::lock_guard<std::mutex> lock(scratch_mutex_);
    std::unique_ptr<Scratch>& scratch = scratch_[worker];
    if (scratch == nullptr) scratch = std::make_unique<Scratch>();
    return *scratch;
  }

  const WImageC<uint8_t, 3>* const eyes_[2];
  const EquirectMap coordinates_;
  const int width_;
  const int height_;
  std::atomic<int> warp_error_{0};
  std::mutex scratch_mutex_;
  std::map<int, std::unique_ptr<Scratch>> scratch_;
};

// The cameras and the rotation of a conversion: the eyes' cropped
// equirectangular panoramas in, a whole one out, turned by Ry(heading)
// Rx(pitch) Rz(roll). Null cameras when the crop is out of bounds.
struct ConversionGeometry {
  std::unique_ptr<GeneralizedCamera> input;
  std::unique_ptr<GeneralizedCamera> output;
  Eigen::Matrix3d rotation;
};

ConversionGeometry GeometryOf(const xmpmeta::PanoMetaData& pano, double heading, double pitch,
                              double roll) {
  const int width = pano.full_width;
  const int height = pano.full_height;
  PanoCrop eye_crop;
  eye_crop.full_width = width;
  eye_crop.full_height = height;
  eye_crop.crop_width = pano.cropped_width;
  eye_crop.crop_height = pano.cropped_height;
  eye_crop.yaw_start = static_cast<double>(pano.cropped_left) / width * 360 - 180;
  eye_crop.pitch_start = static_cast<double>(pano.cropped_top) / height * 180 - 90;
  PanoCrop out_crop{static_cast<double>(width), static_cast<double>(height), width, height, -180,
                    -90};
  ConversionGeometry geometry;
  geometry.input = GeneralizedCamera::CreateCroppedEquirectCamera(eye_crop);
  geometry.output = GeneralizedCamera::CreateCroppedEquirectCamera(out_crop);
  const Eigen::Quaterniond q =
      Eigen::Quaterniond(Eigen::AngleAxisd(heading, Eigen::Vector3d::UnitY())) *
      Eigen::Quaterniond(Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitX())) *
      Eigen::Quaterniond(Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitZ()));
  geometry.rotation = q.normalized().toRotationMatrix();
  return geometry;
}

util::Status CropOutOfBounds() {
  return PeltonStatus(PeltonError::FILE_FORMAT_ERROR, "GPano metadata corrupt (crop out of bounds)");
}

}  // namespace

util::Status RenderOverUnder(const WImageC<uint8_t, 3>& left, const WImageC<uint8_t, 3>& right,
                             const xmpmeta::PanoMetaData& pano, double heading, double pitch,
                             double roll, WImageC<uint8_t, 3>* out) {
  const int width = pano.full_width;
  const int height = pano.full_height;
  const ConversionGeometry geometry = GeometryOf(pano, heading, pitch, roll);
  if (geometry.input == nullptr || geometry.output == nullptr) return CropOutOfBounds();
  if (out->Width() != width || out->Height() != 2 * height) {
    return util::InvalidArgumentError("Output buffer does not have the over-under size");
  }
  OverUnderRenderer renderer(left, right, *geometry.input, *geometry.output, geometry.rotation,
                             width, height);
  uint8_t* const outs[2] = {out->Row(0), out->Row(height)};
  return renderer.RenderAll(outs, out->WidthStep());
}

util::Status ConvertStereoPhoto(const ConvertStereoPhotoOptions& options) {
  if (options.input_file.empty()) return util::InvalidArgumentError("No input filename given");
  if (util::Status status = CheckRegularFiles({{"Input photo", options.input_file}},
                                              {{"Output photo", options.output_file}});
      !status.ok()) {
    return status;
  }
  if (util::Status status = CheckOutputsAreNotInputs({options.input_file}, {options.output_file});
      !status.ok()) {
    return status;
  }
  LOG(INFO) << "Reading JPEG file into memory: " << options.input_file;
  PhotoBytes contents;
  if (!ReadPhotoFile(options.input_file, &contents)) {
    return InputReadError("input file", options.input_file, errno);
  }
  LOG(INFO) << "Reading left eye from JPEG file...";
  // The left eye decodes on its own thread while the sections and the
  // metadata are read and the right eye decoded here. The failures are still
  // reported in the order of the steps: the file's framing, the left eye,
  // then the metadata and the right eye.
  WImageBufferC<uint8_t, 3> left;
  bool left_decoded = false;
  std::exception_ptr left_exception;
  const auto decode_left = [&] {
    try {
      left_decoded = DecodeEye(absl::string_view(contents.view().data(), contents.view().size()),
                               &left);
    } catch (...) {
      left_exception = std::current_exception();
    }
  };
  std::thread left_decoder;
  try {
    left_decoder = std::thread(decode_left);
  } catch (const std::system_error&) {
    // The system refused a thread (a task limit reached): decoded here.
    decode_left();
  }
  bool framed = false;
  xmpmeta::PanoMetaData pano;
  WImageBufferC<uint8_t, 3> right;
  auto read_metadata = [&]() -> util::Status {
    // The sections stay views into the file's bytes: the XML parser reads
    // the megabytes of the embedded eye where they lie.
    xmpmeta::JpegXmpReader io;
    if (!io.ReadJpeg(contents.view(), xmpmeta::XmpIo::ReadOptions())) return util::OkStatus();
    framed = true;
    LOG(INFO) << "Reading XMP metadata...";
    xmpmeta::XmpData xmp;
    if (!io.GetXmpData(&xmp)) {
      return PeltonStatus(PeltonError::FILE_FORMAT_ERROR,
                          "Invalid file format: Cannot read XMP data");
    }
    io.Reset();
    LOG(INFO) << "Converting XMP metadata to GPano...";
    std::unique_ptr<xmpmeta::GPano> gpano = xmpmeta::GPano::FromXmp(xmp);
    if (gpano == nullptr) {
      return PeltonStatus(PeltonError::FILE_FORMAT_ERROR,
                          "Missing or corrupt GPano metadata in XMP");
    }
    pano = gpano->GetPanoMetaData();
    LOG(INFO) << "Obtaining embedded JPEG file from XMP...";
    std::unique_ptr<xmpmeta::GImage> image = xmpmeta::GImage::FromXmp(xmp);
    if (image == nullptr) {
      return PeltonStatus(PeltonError::FILE_FORMAT_ERROR, "Missing or corrupt GImage in XMP");
    }
    xmp.Reset();
    if (!DecodeEye(image->GetData(), &right)) {
      return PeltonStatus(PeltonError::FILE_FORMAT_ERROR, "Error decoding right eye JPEG");
    }
    return util::OkStatus();
  };
  util::Status metadata;
  try {
    metadata = read_metadata();
  } catch (...) {
    if (left_decoder.joinable()) left_decoder.join();
    throw;
  }
  if (left_decoder.joinable()) left_decoder.join();
  contents = PhotoBytes();
  if (!framed) {
    return PeltonStatus(PeltonError::FILE_FORMAT_ERROR, "Cannot parse JPEG input file");
  }
  if (left_exception) std::rethrow_exception(left_exception);
  if (!left_decoded) {
    return PeltonStatus(PeltonError::FILE_FORMAT_ERROR, "Error decoding left eye JPEG");
  }
  if (!metadata.ok()) return metadata;

  LOG(INFO) << "Rendering the final image...";
  if (left.Width() != right.Width() || left.Height() != right.Height()) {
    return PeltonStatus(PeltonError::FILE_FORMAT_ERROR,
                        "Left and right image resolution does not match");
  }
  if (left.Width() != pano.cropped_width || left.Height() != pano.cropped_height) {
    return PeltonStatus(PeltonError::FILE_FORMAT_ERROR, "Image resolution does not match metadata");
  }
  if (pano.cropped_left < 0 || pano.cropped_top < 0) {
    return PeltonStatus(PeltonError::FILE_FORMAT_ERROR, "GPano metadata corrupt (top/left < 0)");
  }
  // 64-bit sums: the numbers come from the file.
  if (int64_t{pano.cropped_left} + pano.cropped_width > pano.full_width ||
      int64_t{pano.cropped_top} + pano.cropped_height > pano.full_height) {
    return PeltonStatus(PeltonError::FILE_FORMAT_ERROR,
                        "GPano metadata corrupt (crop out of bounds)");
  }
  const int width = pano.full_width;
  const int height = pano.full_height;
  // The over-under output is width x 2 height RGB; its size comes from the
  // file, so it is computed in 64 bits and held to what an image may be.
  const int64_t row_bytes = int64_t{width} * 3;
  if (int64_t{height} * 2 > std::numeric_limits<int>::max() ||
      row_bytes * height * 2 > WImageDataUtil::kMaxImageBytes) {
    return PeltonStatus(PeltonError::FILE_FORMAT_ERROR,
                        absl::StrCat("Output image of ", width, "x", int64_t{height} * 2,
                                     " pixels is larger than the largest image supported"));
  }

  const double h = options.stabilize_heading ? pano.pose_heading_degrees * kDegreesToRadians : 0;
  const double p = options.stabilize_pitch ? pano.pose_pitch_degrees * kDegreesToRadians : 0;
  const double r = options.stabilize_roll ? pano.pose_roll_degrees * kDegreesToRadians : 0;
  if (!std::isfinite(h) || !std::isfinite(p) || !std::isfinite(r)) {
    return PeltonStatus(PeltonError::FILE_FORMAT_ERROR, "GPano pose angles are not numbers");
  }
  const ConversionGeometry geometry = GeometryOf(pano, h, p, r);
  if (geometry.input == nullptr || geometry.output == nullptr) return CropOutOfBounds();
  OverUnderRenderer renderer(left, right, *geometry.input, *geometry.output, geometry.rotation,
                             width, height);
  const bool quality_valid = options.jpeg_quality >= 0 && options.jpeg_quality <= 100;
  std::string bytes;
  bool encoded = false;
  // Where a map row costs a table lookup, each strip of the output is
  // rendered just before it is encoded, on the same core: the strip is still
  // in cache when compressed and the whole output image is never held.
  // Where the map is costly (pitch or roll), its bands are built once for
  // both eyes, so the output is rendered whole first.
  if (renderer.cheap_map() && width >= 16 && quality_valid) {
    const StripEncoding strips = EncodeRenderedJpegInStrips(
        width, 2 * height, options.jpeg_quality,
        [&renderer](int first, int rows, int worker, uint8_t* pixels, int step) {
          return renderer.RenderRows(first, rows, worker, pixels, step);
        },
        &bytes);
    if (strips == StripEncoding::kRenderFailed) return renderer.RowsStatus();
    if (strips == StripEncoding::kFailed) {
      return PeltonStatus(PeltonError::UNEXPECTED_ERROR, "Cannot encode JPEG output");
    }
    encoded = strips == StripEncoding::kDone;
  }
  if (!encoded) {
    WImageBufferC<uint8_t, 3> out;
    if (!out.TryAllocate(width, 2 * height)) {
      return PeltonStatus(PeltonError::UNEXPECTED_ERROR, "Cannot allocate the output image");
    }
    AdviseHugePages(&out);
    uint8_t* const outs[2] = {out.Row(0), out.Row(height)};
    if (util::Status status = renderer.RenderAll(outs, out.WidthStep()); !status.ok()) {
      return status;
    }
    left.ReleaseImage();
    right.ReleaseImage();
    if (!quality_valid) return util::InvalidArgumentError("Invalid JPEG quality");
    LOG(INFO) << "Encoding output JPEG...";
    if (!EncodeJpegInStrips(out, options.jpeg_quality, &bytes)) {
      return PeltonStatus(PeltonError::UNEXPECTED_ERROR, "Cannot encode JPEG output");
    }
  }
  left.ReleaseImage();
  right.ReleaseImage();

  if (options.write_gpano_metadata) {
    // Read where it lies: the image is tens of megabytes, copied once more
    // only into the file's bytes with the new section.
    xmpmeta::JpegXmpReader encoded;
    if (!encoded.ReadJpeg(bytes, xmpmeta::XmpIo::ReadOptions())) {
      return PeltonStatus(PeltonError::UNEXPECTED_ERROR, "Error parsing output JPEG");
    }
    int out_width = 0;
    int out_height = 0;
    if (!encoded.GetWidthHeight(&out_width, &out_height)) {
      return PeltonStatus(PeltonError::UNEXPECTED_ERROR, "Error getting width/height from output JPEG");
    }
    if (out_height % 2 != 0) {
      return PeltonStatus(PeltonError::UNEXPECTED_ERROR, "Output JPEG has unexpected uneven height");
    }
    xmpmeta::PanoMetaData whole;
    whole.full_width = whole.cropped_width = out_width;
    whole.full_height = whole.cropped_height = out_height / 2;
    std::unique_ptr<xmpmeta::XmpData> meta = xmpmeta::XmpData::Create(false);
    if (!xmpmeta::WritePanolithMetaToXmp(*xmpmeta::GPano::CreateFromData(whole), meta.get())) {
      return PeltonStatus(PeltonError::UNEXPECTED_ERROR, "Error creating GPano XMP metadata");
    }
    std::string written;
    if (!encoded.WriteJpegWithXmp(*meta, &written)) {
      return PeltonStatus(PeltonError::UNEXPECTED_ERROR, "Error writing GPano XMP to JPEG");
    }
    bytes.swap(written);
  }
  LOG(INFO) << "Writing output JPEG...";
  if (util::Status status = ReplaceOutputFile(options.output_file, bytes,
                                              "Cannot write JPEG output file",
                                              "Cannot write JPEG output file", options.on_placed);
      !status.ok()) {
    return status;
  }
  return util::OkStatus();
}

}  // namespace lathe
}  // namespace vr_pelton
