/*
 * Splits a stereo panorama JPEG without touching its pixels: the file's own image becomes the left
 * eye, and the JPEG embedded in its XMP becomes the right eye. The input is read whole and parsed
 * once. The XMP taken from it supplies both the GPano geometry and the embedded image, so it has
 * to be copied out before the left eye's XMP is stripped. One new XMP block, holding only the
 * geometry, is set on both eyes. Outputs are placed in the order left, right, metadata, so an
 * error from a later step can be returned after an earlier output is already in place.
 */
#include "vr/pelton/editor/photos/split_stereo_photo.h"

#include <sstream>
#include <string>
#include <vector>

#include "glog/logging.h"
#include "vr/pelton/common/file_util.h"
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

// The eye's sections are serialized first: a refused section (EXIF larger
// than a JPEG segment) must fail before anything at `path` is touched.
util::Status WriteEye(const xmpmeta::XmpIo& io, const std::string& path,
                      const char* write_error, const SplitStereoPhotoOptions& options) {
  std::ostringstream bytes;
  if (!io.WriteJpeg(&bytes)) return PeltonStatus(PeltonError::FILE_WRITE_ERROR, write_error);
  // write_error names the eye and also serves when serialization fails, while a failed open has a
  // text of its own. The callback is handed on rather than called here, because it may run only
  // once the output holds its new file.
  return ReplaceOutputFile(path, bytes.str(), "Cannot open output file", write_error,
                           options.on_placed);
}

}  // namespace

// All path checks come before the input is read, so a call refused for its names has produced no
// output. From there the first error ends the work.
util::Status SplitStereoPhoto(const SplitStereoPhotoOptions& options) {
  if (options.input_file.empty()) {
    return PeltonStatus(PeltonError::FILE_READ_ERROR, "No input filename given");
  }
  // A metadata file alone does not count as an output: with only metadata_output_file set, the
  // call fails here.
  if (options.left_eye_output_file.empty() && options.right_eye_output_file.empty()) {
    return PeltonStatus(PeltonError::FILE_WRITE_ERROR, "No output filenames given");
  }
  if (util::Status status = CheckRegularFiles(
          {{"Input photo", options.input_file}},
          {{"Left eye output", options.left_eye_output_file},
           {"Right eye output", options.right_eye_output_file},
           {"Metadata output", options.metadata_output_file}});
      !status.ok()) {
    return status;
  }
  // Outputs that were not asked for stay in the list as empty strings: with only a left eye wanted
  // it is {left, "", ""}.
  const std::vector<std::string> outputs = {
      options.left_eye_output_file, options.right_eye_output_file, options.metadata_output_file};
  // An output that is also the input would replace the stereo photo with just one of its parts.
  if (util::Status status = CheckOutputsAreNotInputs({options.input_file}, outputs);
      !status.ok()) {
    return status;
  }
  // With the same name for both eyes, the right eye, written second, would replace the left.
  if (util::Status status = CheckOutputsAreDistinct(outputs); !status.ok()) return status;
  LOG(INFO) << "Reading JPEG file into memory: " << options.input_file;
  std::string contents;
  if (!GetFileContents(options.input_file, &contents)) {
    // errno belongs to the read that just failed; a log line or other call placed in between could
    // overwrite it.
    return InputReadError("input file", options.input_file, errno);
  }

  LOG(INFO) << "Parsing left eye JPEG file...";
  xmpmeta::XmpIo left;
  {
    // The stream holds its own copy of the bytes, and the block ends that copy as soon as parsing
    // is done.
    std::istringstream in(contents);
    if (!left.ReadJpeg(&in, xmpmeta::XmpIo::ReadOptions())) {
      return PeltonStatus(PeltonError::FILE_FORMAT_ERROR, "Cannot read JPEG input file");
    }
  }
  // clear() alone would keep the buffer allocated, so shrink_to_fit() asks for the memory of the
  // whole photo to be given back before the eyes are built.
  contents.clear();
  contents.shrink_to_fit();
  int width = 0;
  int height = 0;
  // The size is only logged, so failing to find it does not stop the split.
  if (left.GetWidthHeight(&width, &height)) {
    LOG(INFO) << "JPEG image dimension: " << width << "x" << height;
  }

  LOG(INFO) << "Reading XMP metadata...";
  xmpmeta::XmpData xmp;
  if (!left.GetXmpData(&xmp)) {
    return PeltonStatus(PeltonError::FILE_FORMAT_ERROR, "Invalid file format: Cannot read XMP data");
  }
  std::string exif;
  // The result is not checked: a photo without EXIF is still split.
  left.GetExifData(&exif);

  LOG(INFO) << "Converting XMP metadata to GPano...";
  std::unique_ptr<xmpmeta::GPano> gpano = xmpmeta::GPano::FromXmp(xmp);
  if (gpano == nullptr) {
    return PeltonStatus(PeltonError::FILE_FORMAT_ERROR, "Error reading GPano metadata from XMP");
  }
  // pano is a reference and is read again when the metadata is filled in, so gpano has to live
  // until then.
  const xmpmeta::PanoMetaData& pano = gpano->GetPanoMetaData();
  LOG(INFO) << "GPano size: " << pano.full_width << "x" << pano.full_height
            << ", cropped size: " << pano.cropped_width << "x" << pano.cropped_height;

  LOG(INFO) << "Creating new XMP metadata from GPano...";
  // Built from the GPano values alone, so the embedded right eye image is not carried over into
  // either output.
  std::unique_ptr<xmpmeta::XmpData> eye_xmp = xmpmeta::XmpData::Create(false);
  if (!xmpmeta::WritePanolithMetaToXmp(*gpano, eye_xmp.get())) {
    return PeltonStatus(PeltonError::UNEXPECTED_ERROR, "Error creating GPano XMP metadata");
  }
  LOG(INFO) << "Removing XMP metadata...";
  // The old XMP still contains the whole right eye JPEG. Removing it is possible here because xmp
  // already holds what the later steps need.
  if (!left.RemoveAllXmpData()) {
    return PeltonStatus(PeltonError::UNEXPECTED_ERROR, "Error removing XMP from source image");
  }
  LOG(INFO) << "Setting GPano metadata to left eye...";
  if (!left.SetXmpData(*eye_xmp, true)) {
    return PeltonStatus(PeltonError::UNEXPECTED_ERROR,
                        "Error writing GPano XMP metadata to left eye");
  }
  LOG(INFO) << "Writing left JPEG file: "
            << dioptra::PathsForUser(options.left_eye_output_file);
  if (!options.left_eye_output_file.empty()) {
    if (util::Status status = WriteEye(left, options.left_eye_output_file, "Cannot write to left eye output file", options); !status.ok()) return status;
  }
  // The left eye is finished, so its data is dropped before the right eye is parsed.
  left.Reset();

  LOG(INFO) << "Obtaining embedded JPEG file from XMP...";
  // This runs whichever outputs were asked for, so even a left-only split needs a photo with a
  // readable embedded image.
  std::unique_ptr<xmpmeta::GImage> image = xmpmeta::GImage::FromXmp(xmp);
  if (image == nullptr) {
    return PeltonStatus(PeltonError::FILE_FORMAT_ERROR, "Invalid file format: Cannot read XMP image");
  }
  // Must come after both FromXmp calls; nothing below reads xmp again.
  xmp.Reset();
  LOG(INFO) << "Parsing right eye JPEG file...";
  xmpmeta::XmpIo right;
  {
    std::istringstream in(image->GetData());
    if (!right.ReadJpeg(&in, xmpmeta::XmpIo::ReadOptions())) {
      return PeltonStatus(PeltonError::FILE_FORMAT_ERROR,
                          "Invalid file format: Cannot parse XMP image");
    }
  }
  image.reset();
  LOG(INFO) << "Setting GPano metadata to right eye...";
  if (!right.SetXmpData(*eye_xmp, true)) {
    return PeltonStatus(PeltonError::UNEXPECTED_ERROR,
                        "Error writing GPano XMP metadata to right eye");
  }
  LOG(INFO) << "Writing right JPEG file: "
            << dioptra::PathsForUser(options.right_eye_output_file);
  if (!options.right_eye_output_file.empty()) {
    if (util::Status status = WriteEye(right, options.right_eye_output_file, "Cannot write to right eye output file", options); !status.ok()) return status;
  }

  // The crop numbers are copied unchanged, and the EXIF is the block read from the input photo,
  // not from the embedded right eye.
  MetadataFile side;
  GPanoMetadata* geometry = side.mutable_gpano_metadata();
  geometry->set_full_width(pano.full_width);
  geometry->set_full_height(pano.full_height);
  geometry->set_cropped_width(pano.cropped_width);
  geometry->set_cropped_height(pano.cropped_height);
  geometry->set_cropped_left(pano.cropped_left);
  geometry->set_cropped_top(pano.cropped_top);
  side.mutable_exif_metadata()->set_exif_data(exif);
  if (!options.metadata_output_file.empty()) {
    LOG(INFO) << "Writing metadata file: "
              << dioptra::PathsForUser(options.metadata_output_file);
    std::string bytes;
    // Serialized in memory first, so a failure here leaves the metadata path untouched.
    if (!side.SerializeToString(&bytes)) {
      return PeltonStatus(PeltonError::FILE_WRITE_ERROR, "Cannot write metadata output file");
    }
    if (util::Status status =
            ReplaceOutputFile(options.metadata_output_file, bytes,
                              "Cannot write metadata output file", "Cannot write metadata output file",
                              options.on_placed);
        !status.ok()) {
      return status;
    }
  }
  return util::OkStatus();
}

}  // namespace lathe
}  // namespace vr_pelton
