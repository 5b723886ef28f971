// Reads a model from a ModelProto message (a stored calibration, the
// calibration views of a stitch request) through Model::Read:
//
//   ModelProtoReader reader(proto);
//   Model model;
//   util::Status status = model.Read(reader);  // INVALID_ARGUMENT on a bad element
//
// Elements are converted one at a time as the iterators move. An element that
// does not convert is logged, never handed out, and ends its iterator with a
// status that names it. The message must outlive the reader and its
// iterators and stay unchanged meanwhile.
#ifndef VISION_SFM_MODEL_PROTO_READER_H_
#define VISION_SFM_MODEL_PROTO_READER_H_

#include <cstdint>

#include "util/task/status.h"
#include "vision/sfm/model.pb.h"
#include "vision/sfm/model_reader.h"

namespace vision {
namespace sfm {

class TrackFromProtoIterator : public ModelReaderIterator<TrackImpl> {
 public:
  explicit TrackFromProtoIterator(const ModelProto& proto);
  const TrackImpl& Value() const override { return track_; }
  bool Done() const override { return cursor_ >= proto_.tracks_size(); }
  void Next() override;
  util::Status status() const override { return status_; }

 private:
  void Convert();

  const ModelProto& proto_;
  int32_t cursor_ = 0;
  TrackImpl track_;
  util::Status status_;
};

class ViewFromProtoIterator : public ModelReaderIterator<ViewImpl> {
 public:
  explicit ViewFromProtoIterator(const ModelProto& proto);
  const ViewImpl& Value() const override { return view_; }
  bool Done() const override { return cursor_ >= proto_.views_size(); }
  void Next() override;
  util::Status status() const override { return status_; }

 private:
  void Convert();

  const ModelProto& proto_;
  int32_t cursor_ = 0;
  ViewImpl view_;
  util::Status status_;
};

class ModelProtoReader : public ModelReader {
 public:
  explicit ModelProtoReader(const ModelProto& proto) : proto_(proto) {}
  ModelReaderIterator<TrackImpl>* CreateTrackIterator() const override {
    return new TrackFromProtoIterator(proto_);
  }
  ModelReaderIterator<ViewImpl>* CreateViewIterator() const override {
    return new ViewFromProtoIterator(proto_);
  }

 private:
  const ModelProto& proto_;
};

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_MODEL_PROTO_READER_H_
