/*
 * Converts proto elements one by one into a track or view held by the iterator, which Value() then
 * exposes. The constructor and Next() convert ahead, so an iterator that is not Done() has a
 * converted element ready. A failed conversion sets the status and ends the iteration, so check
 * status() once Done() is true.
 */
#include "vision/sfm/model_proto_reader.h"

#include "absl/strings/str_cat.h"
#include "glog/logging.h"
#include "vision/sfm/serialization.h"

namespace vision {
namespace sfm {

TrackFromProtoIterator::TrackFromProtoIterator(const ModelProto& proto) : proto_(proto) {
  if (!Done()) Convert();
}

void TrackFromProtoIterator::Next() {
  CHECK(!Done()) << "No more tracks in this iterator.";
  ++cursor_;
  if (!Done()) Convert();
}

void TrackFromProtoIterator::Convert() {
  const util::Status status = TrackFromProtoWithStatus(proto_.tracks(cursor_), &track_);
  if (status.ok()) return;
  status_ = util::InvalidArgumentError(
      absl::StrCat("ModelProto tracks[", cursor_, "]: ", status.message()));
  LOG(ERROR) << status_.message();
  // Moving the cursor to the end makes Done() true, which hides the half-converted element.
  cursor_ = proto_.tracks_size();
}

ViewFromProtoIterator::ViewFromProtoIterator(const ModelProto& proto) : proto_(proto) {
  if (!Done()) Convert();
}

void ViewFromProtoIterator::Next() {
  CHECK(!Done()) << "No more views in this iterator.";
  ++cursor_;
  if (!Done()) Convert();
}

void ViewFromProtoIterator::Convert() {
  const util::Status status = ViewFromProtoWithStatus(proto_.views(cursor_), &view_);
  if (status.ok()) return;
  status_ = util::InvalidArgumentError(
      absl::StrCat("ModelProto views[", cursor_, "]: ", status.message()));
  LOG(ERROR) << status_.message();
  cursor_ = proto_.views_size();
}

}  // namespace sfm
}  // namespace vision
