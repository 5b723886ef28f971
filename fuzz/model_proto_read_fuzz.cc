// Stored calibrations and the calibration views of a stitch request reach the
// model as ModelProto bytes. Whatever they hold, reading must either refuse
// them with a status or give a model that edits, writes and reads back
// without ending the process.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "fuzz_assert.h"
#include "glog/logging.h"
#include "vision/sfm/model.h"
#include "vision/sfm/model_proto_reader.h"
#include "vision/sfm/model_proto_writer.h"
#include "vision/sfm/model_utils.h"

namespace {

std::vector<uint32_t> Ids(const vision::sfm::ContainerAdaptorBase<const uint32_t>& ids) {
  return std::vector<uint32_t>(ids.begin(), ids.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    FLAGS_minloglevel = google::GLOG_FATAL;
    return true;
  }();
  (void)quiet;
  vision::sfm::ModelProto proto;
  if (!proto.ParseFromArray(data, static_cast<int>(size))) return 0;
  vision::sfm::Model model;
  const util::Status status = model.Read(vision::sfm::ModelProtoReader(proto));
  if (!status.ok()) {
    FUZZ_ASSERT(model.NumViews() == 0 && model.NumTracks() == 0);
    return 0;
  }

  // What was read writes and reads back to the same shape.
  vision::sfm::ModelProtoWriter writer;
  FUZZ_ASSERT(model.Write(&writer));
  vision::sfm::Model again;
  FUZZ_ASSERT(again.Read(vision::sfm::ModelProtoReader(writer.proto())).ok());
  FUZZ_ASSERT(again.NumViews() == model.NumViews());
  FUZZ_ASSERT(again.NumTracks() == model.NumTracks());
  FUZZ_ASSERT(again.NumFeatures() == model.NumFeatures());

  // The model may be inconsistent (reading does not check); edits and
  // statistics must still end cleanly.
  vision::sfm::GetReprojectionErrorRMS(model);
  const std::vector<uint32_t> view_ids = Ids(*model.ViewIds());
  const std::vector<uint32_t> track_ids = Ids(*model.TrackIds());
  std::unique_ptr<vision::sfm::Model> cameras = model.CreateSubModel(
      std::unordered_set<uint32_t>(view_ids.begin(), view_ids.end()), {});
  FUZZ_ASSERT(cameras->NumFeatures() == 0);
  if (view_ids.size() >= 2) {
    model.AddTrack({{model.ViewName(view_ids[0]), 1, 2, 3},
                    {model.ViewName(view_ids[1]), 4, 5, 6},
                    {"fuzz_new_view", 7, 8, 9}});
  }
  model.AddViewWithFeatures("fuzz_other_view", {});
  for (uint32_t track_id : track_ids) model.RemoveTrack(track_id);
  for (uint32_t view_id : view_ids) model.RemoveView(view_id);
  return 0;
}
