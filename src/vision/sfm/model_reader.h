// The source from which Model::Read fills a model: one iterator over the
// tracks and one over the views. ModelProtoReader reads them from a
// ModelProto message.
#ifndef VISION_SFM_MODEL_READER_H_
#define VISION_SFM_MODEL_READER_H_

#include "util/task/status.h"
#include "vision/sfm/track_impl.h"
#include "vision/sfm/view_impl.h"

namespace vision {
namespace sfm {

template <typename T>
class ModelReaderIterator {
 public:
  virtual ~ModelReaderIterator() = default;
  // The current element; call only while Done() is false.
  virtual const T& Value() const = 0;
  virtual bool Done() const = 0;
  virtual void Next() = 0;
  // Not OK when an element could not be read: the iterator is then done and
  // the element is never handed out. Model::Read refuses the whole model.
  virtual util::Status status() const { return util::OkStatus(); }
};

class ModelReader {
 public:
  virtual ~ModelReader() = default;
  // New iterators owned by the caller; never null.
  virtual ModelReaderIterator<TrackImpl>* CreateTrackIterator() const = 0;
  virtual ModelReaderIterator<ViewImpl>* CreateViewIterator() const = 0;
};

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_MODEL_READER_H_
