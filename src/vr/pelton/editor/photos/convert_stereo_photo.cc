#include "vr/pelton/editor/photos/convert_stereo_photo.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <Eigen/Geometry>

#include "absl/strings/str_cat.h"
#include "glog/logging.h"
#include "image/wimage/portable_io/wimage_io.h"
#include "vr/pelton/common/file_util.h"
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

namespace vr_pelton {
namespace lathe {
namespace {

constexpr double kDegreesToRadians = M_PI / 180.0;
// Rows of the coordinate map built and warped at a time: the map of a band
// stays small (width x rows x 3 floats) however large the panorama is.
constexpr int kBandRows = 64;

halide_buffer_t Buffer(void* host, halide_type_t type, halide_dimension_t* dims) {
  halide_buffer_t buffer = {};
  buffer.host = static_cast<uint8_t*>(host);
  buffer.type = type;
  buffer.dimensions = 3;
  buffer.dim = dims;
  return buffer;
}

// Renders the whole panorama of each eye into its output (width x height,
// interleaved RGB rows `out_step` bytes apart). Both eyes share the cameras
// and the rotation, so each band of the coordinate map is built once.
util::Status RenderEyes(const std::vector<const WImageC<uint8_t, 3>*>& eyes,
                        const std::vector<uint8_t*>& outs, const GeneralizedCamera& input,
                        const GeneralizedCamera& output, const Eigen::Matrix3d& rotation,
                        int width, int height, int out_step) {
  const double modulus = input.GetModulusX();
  const int input_width = input.ImageSizeX();
  const bool output_wraps = output.GetModulusX() > 0;
  const unsigned threads = std::max(1u, std::min(32u, std::thread::hardware_concurrency()));
  std::vector<float> map(static_cast<size_t>(width) * kBandRows * 3);

  for (int band = 0; band < height; band += kBandRows) {
    int rows = std::min(kBandRows, height - band);
    // Fills the map rows [first, last) of this band.
    auto fill = [&](int first, int last) {
      for (int j = first; j < last; ++j) {
        float* texel = &map[static_cast<size_t>(j - band) * width * 3];
        for (int i = 0; i < width; ++i, texel += 3) {
          texel[0] = texel[1] = std::numeric_limits<float>::infinity();
          texel[2] = 1;  // background
          const double pixel[2] = {static_cast<double>(i), static_cast<double>(j)};
          double origin[3];
          double d[3];
          output.PixelToRay(pixel, origin, d);
          if (!output_wraps) {
            const double point[4] = {d[0], d[1], d[2], 0};
            double back[2] = {pixel[0] + 2, pixel[1] + 2};
            output.Project(point, back);
            if (std::fabs(back[0] - pixel[0]) > 1 || std::fabs(back[1] - pixel[1]) > 1) continue;
          }
          const Eigen::Vector3d turned = rotation.transpose() * Eigen::Vector3d(d[0], d[1], d[2]);
          const double point[4] = {turned.x(), turned.y(), turned.z(), 0};
          double uv[2] = {std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::infinity()};
          input.Project(point, uv);
          if (modulus > 0 && std::isfinite(uv[0])) {
            double u = std::fmod(uv[0], modulus);
            if (u < 0) u += modulus;
            if (u >= 0 && u <= input_width) uv[0] = u;
          }
          texel[0] = static_cast<float>(uv[0]);
          texel[1] = static_cast<float>(uv[1]);
          texel[2] = 0;  // weight 1, no feathering: the sample itself
        }
      }
    };
    std::vector<std::thread> workers;
    const int per = (rows + static_cast<int>(threads) - 1) / static_cast<int>(threads);
    for (int first = band; first < band + rows; first += per) {
      workers.emplace_back(fill, first, std::min(first + per, band + rows));
    }
    for (std::thread& worker : workers) worker.join();

    halide_dimension_t map_dims[3] = {{0, width, 3, 0}, {band, rows, width * 3, 0}, {0, 3, 1, 0}};
    halide_buffer_t uv = Buffer(map.data(), halide_type_t(halide_type_float, 32), map_dims);
    for (size_t e = 0; e < eyes.size(); ++e) {
      const WImageC<uint8_t, 3>& eye = *eyes[e];
      halide_dimension_t in_dims[3] = {
          {0, eye.Width(), 3, 0}, {0, eye.Height(), eye.WidthStep(), 0}, {0, 3, 1, 0}};
      halide_buffer_t in = Buffer(const_cast<uint8_t*>(eye.ImageData()),
                                  halide_type_t(halide_type_uint, 8), in_dims);
      halide_dimension_t out_dims[3] = {{0, width, 3, 0}, {band, rows, out_step, 0}, {0, 3, 1, 0}};
      halide_buffer_t result = Buffer(outs[e] + static_cast<int64_t>(band) * out_step,
                                      halide_type_t(halide_type_uint, 8), out_dims);
      // The kernels need results of at least 16 x 8; smaller ones (tiny
      // panoramas, a short last band) take the same formula in plain C++.
      if (width >= 16 && rows >= 8) {
        const int error = warp_image_halide_with_feathering(&in, &uv, 1.0f, 1.0f, 1.0f, &result);
        if (error != 0) {
          return PeltonStatus(PeltonError::UNEXPECTED_ERROR,
                              absl::StrCat("Warping the photo failed with error ", error));
        }
      } else {
        warp::WarpReference(warp::WarpKernel::kFeathering, in, uv, 1.0f, 1.0f, 1.0f, &result);
      }
    }
  }
  return util::OkStatus();
}

}  // namespace

util::Status RenderOverUnder(const WImageC<uint8_t, 3>& left, const WImageC<uint8_t, 3>& right,
                             const xmpmeta::PanoMetaData& pano, double heading, double pitch,
                             double roll, WImageC<uint8_t, 3>* out) {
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
  std::unique_ptr<GeneralizedCamera> input = GeneralizedCamera::CreateCroppedEquirectCamera(eye_crop);
  std::unique_ptr<GeneralizedCamera> output = GeneralizedCamera::CreateCroppedEquirectCamera(out_crop);
  if (input == nullptr || output == nullptr) {
    return PeltonStatus(PeltonError::FILE_FORMAT_ERROR, "GPano metadata corrupt (crop out of bounds)");
  }
  if (out->Width() != width || out->Height() != 2 * height) {
    return util::InvalidArgumentError("Output buffer does not have the over-under size");
  }
  // The input cameras turn by Ry(heading) Rx(pitch) Rz(roll).
  const Eigen::Quaterniond q =
      Eigen::Quaterniond(Eigen::AngleAxisd(heading, Eigen::Vector3d::UnitY())) *
      Eigen::Quaterniond(Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitX())) *
      Eigen::Quaterniond(Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitZ()));
  const Eigen::Matrix3d rotation = q.normalized().toRotationMatrix();
  return RenderEyes({&left, &right}, {out->Row(0), out->Row(height)}, *input, *output, rotation,
                    width, height, out->WidthStep());
}

util::Status ConvertStereoPhoto(const ConvertStereoPhotoOptions& options) {
  if (options.input_file.empty()) return util::InvalidArgumentError("No input filename given");
  if (util::Status status = CheckOutputsAreNotInputs({options.input_file}, {options.output_file});
      !status.ok()) {
    return status;
  }
  LOG(INFO) << "Reading JPEG file into memory: " << options.input_file;
  std::string contents;
  if (!GetFileContents(options.input_file, &contents)) {
    return PeltonStatus(PeltonError::FILE_READ_ERROR, "Cannot read input file");
  }
  xmpmeta::XmpIo io;
  {
    std::istringstream in(contents);
    if (!io.ReadJpeg(&in, xmpmeta::XmpIo::ReadOptions())) {
      return PeltonStatus(PeltonError::FILE_FORMAT_ERROR, "Cannot parse JPEG input file");
    }
  }
  LOG(INFO) << "Reading left eye from JPEG file...";
  WImageBufferC<uint8_t, 3> left;
  if (!WImageIO::DecodeJPEG(contents, &left)) {
    return PeltonStatus(PeltonError::FILE_FORMAT_ERROR, "Error decoding left eye JPEG");
  }
  contents.clear();
  contents.shrink_to_fit();

  LOG(INFO) << "Reading XMP metadata...";
  xmpmeta::XmpData xmp;
  if (!io.GetXmpData(&xmp)) {
    return PeltonStatus(PeltonError::FILE_FORMAT_ERROR, "Invalid file format: Cannot read XMP data");
  }
  LOG(INFO) << "Converting XMP metadata to GPano...";
  std::unique_ptr<xmpmeta::GPano> gpano = xmpmeta::GPano::FromXmp(xmp);
  if (gpano == nullptr) {
    return PeltonStatus(PeltonError::FILE_FORMAT_ERROR, "Missing or corrupt GPano metadata in XMP");
  }
  const xmpmeta::PanoMetaData pano = gpano->GetPanoMetaData();
  LOG(INFO) << "Obtaining embedded JPEG file from XMP...";
  std::unique_ptr<xmpmeta::GImage> image = xmpmeta::GImage::FromXmp(xmp);
  if (image == nullptr) {
    return PeltonStatus(PeltonError::FILE_FORMAT_ERROR, "Missing or corrupt GImage in XMP");
  }
  WImageBufferC<uint8_t, 3> right;
  if (!WImageIO::DecodeJPEG(image->GetData(), &right)) {
    return PeltonStatus(PeltonError::FILE_FORMAT_ERROR, "Error decoding right eye JPEG");
  }
  image.reset();
  xmp.Reset();
  io.Reset();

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
  WImageBufferC<uint8_t, 3> out;
  if (!out.TryAllocate(width, 2 * height)) {
    return PeltonStatus(PeltonError::UNEXPECTED_ERROR, "Cannot allocate the output image");
  }
  if (util::Status status = RenderOverUnder(left, right, pano, h, p, r, &out); !status.ok()) {
    return status;
  }
  left.ReleaseImage();
  right.ReleaseImage();

  if (options.jpeg_quality < 0 || options.jpeg_quality > 100) {
    return util::InvalidArgumentError("Invalid JPEG quality");
  }
  LOG(INFO) << "Encoding output JPEG...";
  std::string bytes;
  if (!WImageIO::EncodeJPEG(out, options.jpeg_quality, &bytes)) {
    return PeltonStatus(PeltonError::UNEXPECTED_ERROR, "Cannot encode JPEG output");
  }
  out.ReleaseImage();

  if (options.write_gpano_metadata) {
    xmpmeta::XmpIo encoded;
    std::istringstream in(bytes);
    if (!encoded.ReadJpeg(&in, xmpmeta::XmpIo::ReadOptions())) {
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
    if (!encoded.SetXmpData(*meta, true)) {
      return PeltonStatus(PeltonError::UNEXPECTED_ERROR, "Error writing GPano XMP to JPEG");
    }
    std::ostringstream written;
    if (!encoded.WriteJpeg(&written)) {
      return PeltonStatus(PeltonError::UNEXPECTED_ERROR, "Error writing output JPEG to stream");
    }
    bytes = written.str();
  }
  LOG(INFO) << "Writing output JPEG...";
  if (util::Status status = ReplaceOutputFile(options.output_file, bytes,
                                              "Cannot write JPEG output file",
                                              "Cannot write JPEG output file");
      !status.ok()) {
    return status;
  }
  return util::OkStatus();
}

}  // namespace lathe
}  // namespace vr_pelton
