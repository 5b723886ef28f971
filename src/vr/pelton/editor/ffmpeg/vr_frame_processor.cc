/*
 * Adapts a plain FrameProcessor to the VrFrameProcessor interface by forwarding each call to the
 * processor it owns and reporting that there is no projection to inject. A null processor is
 * accepted at construction, so each method tests for it before forwarding.
 */
#include "vr/pelton/editor/ffmpeg/vr_frame_processor.h"

#include "glog/logging.h"

namespace vr_pelton {
namespace lathe {
namespace {

constexpr char kNullProcessor[] = "VrFrameProcessorWrapper contains null frame_processor";

class VrFrameProcessorWrapper : public VrFrameProcessor {
 public:
  explicit VrFrameProcessorWrapper(std::unique_ptr<FrameProcessor> processor)
      : processor_(std::move(processor)) {}

  util::Status ValidateNumVideoInputs(int num_inputs) const override {
    if (processor_ == nullptr) return util::FailedPreconditionError(kNullProcessor);
    return processor_->ValidateNumVideoInputs(num_inputs);
  }
  util::Status ValidateNumVideoInputsOutputs(int num_inputs, int num_outputs) const override {
    if (processor_ == nullptr) return util::FailedPreconditionError(kNullProcessor);
    return processor_->ValidateNumVideoInputsOutputs(num_inputs, num_outputs);
  }
  std::vector<VideoInfo> GetOutputVideoInfos() const override {
    if (processor_ == nullptr) {
      // This signature has no room for a status, so a null processor is logged and the caller gets
      // an empty list.
      LOG(ERROR) << kNullProcessor;
      return {};
    }
    return processor_->GetOutputVideoInfos();
  }
  util::StatusOr<absl::optional<ProjectionMetadata>> GetOutputProjectionMetadata()
      const override {
    if (processor_ == nullptr) return util::FailedPreconditionError(kNullProcessor);
    // An OK result that holds an empty optional: "no projection" is an answer here and not an
    // error, so callers must test both the status and the optional.
    return absl::optional<ProjectionMetadata>();
  }

 protected:
  util::Status InitImpl(const std::vector<VideoInfo>& inputs) override {
    if (processor_ == nullptr) return util::FailedPreconditionError(kNullProcessor);
    // Calls the inner processor's Init rather than its InitImpl, so whatever Init does around the
    // implementation also happens for it.
    return processor_->Init(inputs);
  }
  util::Status ProcessImpl(const std::vector<AVDatagram*>& inputs,
                           const std::vector<AVDatagram*>& outputs) override {
    if (processor_ == nullptr) return util::FailedPreconditionError(kNullProcessor);
    return processor_->Process(inputs, outputs);
  }

 private:
  std::unique_ptr<FrameProcessor> processor_;
};

}  // namespace

std::unique_ptr<VrFrameProcessor> VrFrameProcessor::Wrap(std::unique_ptr<FrameProcessor> processor) {
  return std::make_unique<VrFrameProcessorWrapper>(std::move(processor));
}

}  // namespace lathe
}  // namespace vr_pelton
