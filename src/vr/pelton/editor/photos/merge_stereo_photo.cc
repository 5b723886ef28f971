/*
 * Assembles one JPEG from two eye images and a protobuf side file, working on whole JPEG sections
 * rather than pixels. Control runs straight down MergeStereoPhoto, and a failed step returns its
 * status at once. ReadJpeg loads each eye into an XmpIo; the left one becomes the result, while
 * the right one is serialized back to bytes and wrapped in a GImage. The side file supplies the
 * EXIF and the panorama geometry, which Scale adapts to resized eyes. Geometry and right eye then
 * meet in one XmpData, which is attached to the left eye before it is written.
 */
#include "vr/pelton/editor/photos/merge_stereo_photo.h"

#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "glog/logging.h"
#include "vr/pelton/editor/photos/photo_files.h"
#include "vr/pelton/editor/proto/metadata_file.pb.h"
#include "vr/pelton/proto/pelton_error_space.h"
#include "xmpmeta/gimage.h"
#include "xmpmeta/gpano.h"
#include "xmpmeta/vr_photo_writer.h"
#include "xmpmeta/xmp_data.h"
#include "xmpmeta/xmp_io.h"
#include "util/files/file_io.h"

namespace vr_pelton {
namespace lathe {
namespace {

util::Status ReadJpeg(const std::string& filename, xmpmeta::XmpIo* io) {
  std::ifstream in(filename, std::ios::binary);
  if (!in.is_open()) {
    // Saved before logging, since the log call may itself change errno and the status must name
    // the real cause.
    const int error = errno;
    LOG(ERROR) << "Error opening file: " << dioptra::PathsForUser(filename);
    return InputReadError("open", "input file", filename, error);
  }
  if (!io->ReadJpeg(&in, xmpmeta::XmpIo::ReadOptions())) {
    LOG(ERROR) << "Error reading JPEG: " << dioptra::PathsForUser(filename);
    return PeltonStatus(PeltonError::FILE_READ_ERROR, "Cannot read input file");
  }
  // Reading may leave the end-of-file or fail bit set. Clearing it first makes fail() below report
  // the close alone, which is only logged because the content is already in `io`.
  in.clear();
  in.close();
  if (in.fail()) LOG(ERROR) << "Error closing file: " << dioptra::PathsForUser(filename);
  return util::OkStatus();
}

// round(value * scale) as an int; false when it does not fit.
bool Scale(int value, double scale, int* out) {
  const double scaled = std::round(value * scale);
  // Tested before the cast because converting an out-of-range double to int is undefined
  // behaviour. The negated form also turns away NaN, for which both comparisons are false.
  if (!(scaled >= std::numeric_limits<int>::min() && scaled <= std::numeric_limits<int>::max())) {
    return false;
  }
  *out = static_cast<int>(scaled);
  return true;
}

}  // namespace

util::Status MergeStereoPhoto(const MergeStereoPhotoOptions& options) {
  if (options.left_eye_input_file.empty() || options.right_eye_input_file.empty() ||
      options.metadata_input_file.empty()) {
    return PeltonStatus(PeltonError::INVALID_ARGUMENT_ERROR, "Input filenames missing");
  }
  if (options.output_file.empty()) {
    return PeltonStatus(PeltonError::INVALID_ARGUMENT_ERROR, "No output filename given");
  }
  // Both path checks come before the first read, so a bad set of paths is refused before either
  // photo is loaded.
  if (util::Status status = CheckRegularFiles({{"Left eye input", options.left_eye_input_file},
                                               {"Right eye input", options.right_eye_input_file},
                                               {"Metadata input", options.metadata_input_file}},
                                              {{"Output photo", options.output_file}});
      !status.ok()) {
    return status;
  }
  if (util::Status status = CheckOutputsAreNotInputs(
          {options.left_eye_input_file, options.right_eye_input_file, options.metadata_input_file},
          {options.output_file});
      !status.ok()) {
    return status;
  }

  LOG(INFO) << "Reading metadata from file: " << options.metadata_input_file;
  MetadataFile side;
  {
    std::ifstream in(options.metadata_input_file, std::ios::binary);
    if (!in.is_open()) {
      return InputReadError("open", "metadata input file", options.metadata_input_file, errno);
    }
    if (!side.ParseFromIstream(&in)) {
      return PeltonStatus(PeltonError::FILE_READ_ERROR, "Cannot read metadata input file");
    }
    in.clear();
    in.close();
    if (in.fail()) LOG(ERROR) << "Error closing file: " << options.metadata_input_file;
  }
  // Refers into `side`, which therefore has to stay alive and unchanged until the scaling further
  // down.
  const GPanoMetadata& geometry = side.gpano_metadata();
  LOG(INFO) << "GPano full size: " << geometry.full_width() << "x" << geometry.full_height()
            << ", cropped size: " << geometry.cropped_width() << "x" << geometry.cropped_height();
  // A side file is outside input: the ratio and the scale below divide by
  // the cropped size.
  if (geometry.cropped_width() <= 0 || geometry.cropped_height() <= 0 ||
      geometry.full_width() <= 0 || geometry.full_height() <= 0) {
    return PeltonStatus(PeltonError::FILE_FORMAT_ERROR,
                        "Metadata file has no valid panorama size");
  }

  LOG(INFO) << "Reading left and right JPEG files...";
  xmpmeta::XmpIo left;
  xmpmeta::XmpIo right;
  if (util::Status status = ReadJpeg(options.left_eye_input_file, &left); !status.ok()) {
    return status;
  }
  if (util::Status status = ReadJpeg(options.right_eye_input_file, &right); !status.ok()) {
    return status;
  }
  int width = 0;
  int height = 0;
  if (!left.GetWidthHeight(&width, &height)) {
    return PeltonStatus(PeltonError::FILE_FORMAT_ERROR, "Cannot read left eye JPEG dimensions");
  }
  LOG(INFO) << "Left eye dimensions: " << width << "x" << height;
  int right_width = 0;
  int right_height = 0;
  if (!right.GetWidthHeight(&right_width, &right_height)) {
    return PeltonStatus(PeltonError::FILE_FORMAT_ERROR, "Cannot read right eye JPEG dimensions");
  }
  LOG(INFO) << "Right eye dimensions: " << right_width << "x" << right_height;
  // One panorama geometry is written for both eyes, so they must agree to the pixel.
  if (width != right_width || height != right_height) {
    return PeltonStatus(PeltonError::FILE_FORMAT_ERROR,
                        "Left and right photo dimensions are different");
  }
  // Keeps the aspect division below from dividing by zero.
  if (width <= 0 || height <= 0) {
    return PeltonStatus(PeltonError::FILE_FORMAT_ERROR, "Cannot read left eye JPEG dimensions");
  }
  const double ratio = static_cast<double>(geometry.cropped_width()) / geometry.cropped_height();
  const double aspect = static_cast<double>(width) / height;
  // The tolerance is absolute, leaving room for rounding in a resize. With a recorded crop of
  // 4000x2000 (ratio 2.0), eyes of 2000x1000 pass, while 2000x1010 gives about 1.98 and is
  // refused.
  if (aspect < ratio - 0.01 || aspect > ratio + 0.01) {
    return PeltonStatus(PeltonError::FILE_FORMAT_ERROR,
                        "Photo aspect ratio changed which is unsupported");
  }

  LOG(INFO) << "Stripping XMP and EXIF metadata from input...";
  // Must precede the steps that add EXIF and XMP to the left eye, or it would remove the new data
  // too. The right eye is stripped before it is serialized, so its old metadata is not embedded
  // with it.
  left.RemoveAllXmpData();
  left.RemoveExifData();
  right.RemoveAllXmpData();
  right.RemoveExifData();
  LOG(INFO) << "Adding EXIF from metadata file...";
  // With no EXIF in the side file the result has none, as the left eye's own is already gone.
  if (!side.exif_metadata().exif_data().empty()) {
    left.SetExifData(side.exif_metadata().exif_data());
  }

  LOG(INFO) << "Create GImage for right eye photo...";
  std::unique_ptr<xmpmeta::GImage> image;
  {
    // The inner scope frees this buffer once the GImage has been made from it.
    std::ostringstream bytes;
    if (!right.WriteJpeg(&bytes)) {
      return PeltonStatus(PeltonError::UNEXPECTED_ERROR, "Cannot serialize right eye JPEG");
    }
    right.Reset();
    image = xmpmeta::GImage::CreateFromData(bytes.str(), "image/jpeg");
  }
  if (image == nullptr) {
    return PeltonStatus(PeltonError::UNEXPECTED_ERROR, "Cannot create GImage from JPEG data");
  }

  LOG(INFO) << "Create GPano for stereo photo...";
  xmpmeta::PanoMetaData pano;
  pano.full_width = geometry.full_width();
  pano.full_height = geometry.full_height();
  pano.cropped_width = geometry.cropped_width();
  pano.cropped_height = geometry.cropped_height();
  pano.cropped_left = geometry.cropped_left();
  pano.cropped_top = geometry.cropped_top();
  if (pano.cropped_width != width || pano.cropped_height != height) {
    LOG(INFO) << "Updating GPano metadata due to dimension change";
    // Taken from the widths and used on both axes, before cropped_width is overwritten below. Eyes
    // 2000 wide for a recorded crop of 4000 give 0.5, so a full size of 8000x4000 becomes
    // 4000x2000 and a left offset of 1000 becomes 500.
    const double scale = static_cast<double>(width) / pano.cropped_width;
    if (!Scale(geometry.full_width(), scale, &pano.full_width) ||
        !Scale(geometry.full_height(), scale, &pano.full_height) ||
        !Scale(geometry.cropped_left(), scale, &pano.cropped_left) ||
        !Scale(geometry.cropped_top(), scale, &pano.cropped_top)) {
      return PeltonStatus(PeltonError::FILE_FORMAT_ERROR,
                          "Metadata file has no valid panorama size");
    }
    // The crop size is the eyes' real size, not a scaled value, so rounding cannot make it differ
    // from the image.
    pano.cropped_width = width;
    pano.cropped_height = height;
  }

  LOG(INFO) << "Creating XmpData for stereo photo...";
  std::unique_ptr<xmpmeta::XmpData> xmp = xmpmeta::XmpData::Create(true);
  if (!xmpmeta::WriteVrPhotoMetaToXmp(*xmpmeta::GPano::CreateFromData(pano), image.get(), nullptr,
                                      xmp.get())) {
    return PeltonStatus(PeltonError::UNEXPECTED_ERROR, "Cannot create XMP for photo");
  }
  // Dropped once the XMP has been built from it, as are `xmp` and `left` after their last use, to
  // limit how many copies of the right eye are in memory together.
  image.reset();
  LOG(INFO) << "Assigning XmpData to stereo photo...";
  if (!left.SetXmpData(*xmp, false)) {
    return PeltonStatus(PeltonError::UNEXPECTED_ERROR, "Cannot set XMP data for photo");
  }
  xmp.reset();

  LOG(INFO) << "Writing stereo photo to file: " << dioptra::PathsForUser(options.output_file);
  // Serialized before the output is touched: sections too large for a JPEG
  // segment (a side file's EXIF) are refused here, leaving any existing file
  // at the output path as it was.
  std::ostringstream bytes;
  if (!left.WriteJpeg(&bytes)) {
    return PeltonStatus(PeltonError::FILE_WRITE_ERROR, "Cannot write stereo photo to file");
  }
  left.Reset();
  // The first message is used when the new file could not be created, the second when a later step
  // failed. Either way the code is FILE_WRITE_ERROR, with the place and reason appended.
  if (util::Status status = ReplaceOutputFile(options.output_file, bytes.str(),
                                              "Cannot open output file",
                                              "Cannot write stereo photo to file",
                                              options.on_placed);
      !status.ok()) {
    return status;
  }
  return util::OkStatus();
}

}  // namespace lathe
}  // namespace vr_pelton
