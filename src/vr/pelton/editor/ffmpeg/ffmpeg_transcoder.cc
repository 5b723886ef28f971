#include "vr/pelton/editor/ffmpeg/ffmpeg_transcoder.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "base/stringprintf.h"
#include "glog/logging.h"
#include "thread/run_catching.h"
#include "vr/pelton/editor/ffmpeg/frame_read_ahead.h"
#include "vr/pelton/editor/ffmpeg/progress.h"
#include "vr/pelton/proto/pelton_error_space.h"
#include "util/files/file_io.h"

namespace vr_pelton {
namespace {

// Adds the wall time of its scope to one stage's total.
class StageTimer {
 public:
  explicit StageTimer(int64_t* total) : total_(total), start_(std::chrono::steady_clock::now()) {}
  ~StageTimer() {
    *total_ += std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now() - start_)
                   .count();
  }
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;

 private:
  int64_t* total_;
  std::chrono::steady_clock::time_point start_;
};

double Ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

// Decoded frame sets read ahead of the processing: enough to cover a slow
// frame of the decoder, few enough to keep the frames in flight small.
constexpr size_t kReadAheadSteps = 2;

}  // namespace

// Feeds the encoder from a thread of its own, in the order datagrams were
// pushed. Frames the encoder is done with come back as spares, so that the
// output buffers of a conversion are a few, reused. After a failure of the
// encoder nothing more is written and every later Push answers it; leaving
// (Finish or the destructor) writes what was queued before and joins.
class FfmpegTranscoder::EncodeWorker {
 public:
  // Two frames queued keep the encoder busy while the next one is made.
  static constexpr size_t kCapacity = 2;

  // An encoding thread the system refuses (a task limit reached) is the
  // encoder's failure, which the first Push answers.
  EncodeWorker(FfmpegEncoder* encoder, int64_t* busy_ns) : encoder_(encoder), busy_ns_(busy_ns) {
    const util::Status started = util::StartThread("The conversion", [this] { Run(); }, &thread_);
    // (No thread reads it then.)
    if (!started.ok()) status_ = started;
  }
  ~EncodeWorker() { static_cast<void>(Finish()); }
  EncodeWorker(const EncodeWorker&) = delete;
  EncodeWorker& operator=(const EncodeWorker&) = delete;

  // Waits for room in the queue; the encoder's failure, once it failed.
  util::Status Push(std::unique_ptr<AVDatagram> datagram) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return queue_.size() < kCapacity || !status_.ok(); });
    if (!status_.ok()) return status_;
    queue_.push_back(std::move(datagram));
    work_.notify_one();
    return util::OkStatus();
  }

  // A frame datagram the encoder has taken, or a new empty one.
  std::unique_ptr<AVDatagram> TakeSpare() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (spares_.empty()) return std::make_unique<AVDatagram>();
    std::unique_ptr<AVDatagram> spare = std::move(spares_.back());
    spares_.pop_back();
    return spare;
  }

  // Writes what is queued, stops the thread; the encoder's first failure.
  // The encoder is this thread's again afterwards.
  util::Status Finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    work_.notify_one();
    if (thread_.joinable()) thread_.join();
    return status_;
  }

 private:
  void Run() {
    for (;;) {
      std::unique_ptr<AVDatagram> item;
      bool failed;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_.wait(lock, [this] { return !queue_.empty() || done_; });
        if (queue_.empty()) return;
        item = std::move(queue_.front());
        queue_.pop_front();
        failed = !status_.ok();
      }
      util::Status status;
      if (!failed) {
        StageTimer timer(busy_ns_);
        status = encoder_->Write(item.get());
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (!status.ok() && status_.ok()) status_ = status;
      if (item->isDecoded() && spares_.size() <= kCapacity) spares_.push_back(std::move(item));
      room_.notify_one();
    }
  }

  FfmpegEncoder* const encoder_;
  int64_t* const busy_ns_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::deque<std::unique_ptr<AVDatagram>> queue_;
  std::vector<std::unique_ptr<AVDatagram>> spares_;
  util::Status status_;
  bool done_ = false;
  // Started once everything above is in place.
  std::thread thread_;
};

util::Status FfmpegTranscoder::AddDecoder(const FfmpegDecoder::Options& options) {
  if (process_called_.load()) {
    return util::FailedPreconditionError("Cannot AddDecoder when Process has already been called");
  }
  decoders_.push_back(std::make_unique<FfmpegDecoder>(options));
  return util::OkStatus();
}

util::Status FfmpegTranscoder::AddProcessor(FrameProcessor* processor) {
  if (process_called_.load()) {
    return util::FailedPreconditionError(
        "Cannot AddProcessor when Process has already been called");
  }
  if (!processors_.empty()) {
    return util::UnimplementedError("Support for more than 1 FrameProcessor not implemented");
  }
  if (processor != nullptr) processors_.push_back(processor);
  return util::OkStatus();
}

util::Status FfmpegTranscoder::InitEncoder(const FfmpegEncoder::Options& options) {
  if (decoders_.empty()) return util::FailedPreconditionError("Decoder(s) have not been initialized");
  if (encoder_ != nullptr) return util::FailedPreconditionError("Encoder already initialized");
  if (process_called_.load()) {
    return util::FailedPreconditionError("Cannot InitEncoder when Process has already been called");
  }
  encoder_ = std::make_unique<FfmpegEncoder>(options);
  encoder_options_ = options;
  return util::OkStatus();
}

util::Status FfmpegTranscoder::Initialize(VideoInfo* output) {
  std::vector<VideoInfo> infos;
  for (auto& decoder : decoders_) {
    util::Status status = decoder->Init();
    if (!status.ok()) return status;
    if (decoder->options().types_to_decode.count(AVMEDIA_TYPE_VIDEO) > 0 &&
        !decoder->HasVideoInfo()) {
      return PeltonStatus(PeltonError::FILE_FORMAT_ERROR,
                          "File has no video track: " + decoder->options().input_filename);
    }
    infos.push_back(decoder->GetVideoInfo());
  }
  if (!processors_.empty()) {
    util::Status status = processors_[0]->Init(infos);
    if (!status.ok()) return status;
    infos = processors_[0]->GetOutputVideoInfos();
  }
  if (infos.size() != 1) {
    return util::FailedPreconditionError(StringPrintf(
        "FfmpegTranscoder supports 1 output video info. %d specified.",
        static_cast<int>(infos.size())));
  }
  audio_source_index_ = 0;
  for (size_t i = 0; i < decoders_.size(); ++i) {
    if (decoders_[i]->HasAudio()) {
      audio_source_index_ = static_cast<int>(i);
      break;
    }
  }
  // Only the decoded video stream is encoded; a cover picture or a second
  // video stream of the same file is copied as it is.
  encoder_options_.encoded_stream_index = decoders_[audio_source_index_]->video_stream_index();
  encoder_ = std::make_unique<FfmpegEncoder>(encoder_options_);
  util::Status status =
      encoder_->Prepare(decoders_[audio_source_index_]->GetContext(), infos[0]);
  if (!status.ok()) return status;
  *output = infos[0];
  return util::OkStatus();
}

util::Status FfmpegTranscoder::Process(const std::function<util::Status()>& step) {
  if (decoders_.empty()) return util::FailedPreconditionError("Decoder(s) have not been initialized");
  if (process_called_.exchange(true)) {
    return util::FailedPreconditionError("FfmpegTranscoder::Process has already been called");
  }
  if (encoder_ == nullptr) {
    return util::FailedPreconditionError("FfmpegTranscoder::Process called before InitEncoder");
  }
  util::Status status = Run(step);
  if (!status.ok()) {
    // What was written stays, finished with its trailer, and the file is
    // closed before the caller hears of the failure: a job must not be seen
    // as failed or cancelled while its output is still being written.
    util::Status closed = CloseOutput();
    if (!closed.ok()) LOG(ERROR) << "Closing the output after a failure: " << closed;
  }
  return status;
}

util::Status FfmpegTranscoder::CloseOutput() {
  if (encoder_ == nullptr) return util::OkStatus();
  util::Status status = encoder_->Close();
  // A file this conversion created that holds none of its video (it failed
  // or stopped before the first frame) is of no use and would pass for one:
  // it goes. A file that was there before was truncated when it was opened.
  if (encoder_->created_output_file() && encoder_->encoded_packets_written() == 0 &&
      encoder_->options().named_as.empty()) {
    const std::string& path = encoder_->options().output_filename;
    if (std::remove(path.c_str()) == 0) {
      LOG(INFO) << "Removed " << dioptra::PathsForUser(path)
                << ": no video frame was written to it";
    } else {
      PLOG(WARNING) << "Could not remove " << dioptra::PathsForUser(path) << ", which holds no video";
    }
  }
  encoder_.reset();
  return status;
}

std::string FfmpegTranscoder::InputPaths() const {
  std::string paths;
  for (const auto& decoder : decoders_) {
    if (!paths.empty()) paths += ", ";
    paths += decoder->options().input_filename;
  }
  return paths;
}

util::Status FfmpegTranscoder::Run(const std::function<util::Status()>& step) {
  const auto start = std::chrono::steady_clock::now();
  util::Status status;
  VideoInfo out_info;
  {
    StageTimer timer(&stage_times_.init_ns);
    status = Initialize(&out_info);
  }
  if (!status.ok()) return status;

  std::vector<AVDatagram> input_datagrams(decoders_.size());
  std::vector<AVDatagram*> inputs;
  for (AVDatagram& datagram : input_datagrams) inputs.push_back(&datagram);
  // The output frames belong to the stream that the encoder knows the video
  // by: the audio source's own video stream, whatever the stream order of
  // the other inputs.
  const int video_stream = decoders_[audio_source_index_]->video_stream_index();
  AVDatagram& timing = input_datagrams[audio_source_index_];
  // The timing frame's properties are kept aside before processing: a
  // processor may swap frames, after which the input datagram no longer
  // holds the frame that was decoded.
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> timing_props(av_frame_alloc(), [](AVFrame* f) {
    av_frame_free(&f);
  });
  if (timing_props == nullptr) return util::ResourceExhaustedError("Failed to av_frame_alloc()");

  // Whatever way the loop ends, the frames already handed over are written
  // before this function returns (the worker's destructor drains it).
  EncodeWorker encode(encoder_.get(), &stage_times_.encode_ns);
  std::vector<FfmpegDecoder*> decoders;
  for (auto& decoder : decoders_) decoders.push_back(decoder.get());
  // Destroyed first, whatever way the loop ends: it stops reading.
  FrameReadAhead ahead(std::move(decoders), audio_source_index_, kReadAheadSteps);
  // The encoder opens while the first pictures are being decoded: a decoder
  // with frame threads takes several frames' time to give its first one,
  // about what x264 takes to set itself up.
  {
    StageTimer timer(&stage_times_.init_ns);
    status = encoder_->Open();
  }
  if (!status.ok()) return status;
  output_video_info_ = out_info;
  for (;;) {
    if (step) {
      status = step();
      if (!status.ok()) return status;
    }
    {
      StageTimer timer(&stage_times_.decode_ns);
      status = ReadNextSynchronizedFramesAndWritePackets(&ahead, inputs, &encode);
    }
    if (decoders_[0]->IsEof(status)) {
      LOG(INFO) << "Decoding input video completed.";
      {
        StageTimer timer(&stage_times_.encode_wait_ns);
        status = encode.Finish();
      }
      stage_times_.read_ns = ahead.busy_ns();
      if (!status.ok()) return status;
      if (stage_times_.frames == 0) {
        // An output without its video is no conversion, whatever the
        // container says (an edit list that starts past the media, samples
        // the decoder drops).
        return PeltonStatus(PeltonError::FILE_FORMAT_ERROR,
                            "No video frame could be decoded from " + InputPaths());
      }
      {
        StageTimer timer(&stage_times_.encode_ns);
        status = encoder_->Close();
      }
      const StageTimes& t = stage_times_;
      LOG(INFO) << StringPrintf(
          "Transcoder stages> frames: %lld, init %.1f ms, waiting for decoded frames %.1f ms, "
          "process %.1f ms, waiting for the encoder %.1f ms; reading thread busy %.1f ms, encoder "
          "thread busy %.1f ms",
          static_cast<long long>(t.frames), Ms(t.init_ns), Ms(t.decode_ns), Ms(t.process_ns),
          Ms(t.encode_wait_ns), Ms(t.read_ns), Ms(t.encode_ns));
      return status;
    }
    if (!status.ok()) return status;
    ++stage_times_.frames;
    std::unique_ptr<AVDatagram> output = encode.TakeSpare();
    if (!processors_.empty()) {
      StageTimer timer(&stage_times_.process_ns);
      // An encoder may still hold a frame it was given; never write over
      // pixels it has yet to read. The processor writes its own output
      // format; the encoder converts from there when it needs another.
      if (!output->isDecoded() || !av_frame_is_writable(*output->GetFrame())) {
        status = output->AllocateFrameBuffer(out_info.pix_fmt, out_info.width, out_info.height);
        if (!status.ok()) return status;
      }
      int result = ReplaceFrameProps(timing_props.get(), timing.frame());
      if (result < 0) {
        return util::FailedPreconditionError("Failed to copy frame properties: " +
                                             AVErrorToStr(result));
      }
      status = processors_[0]->Process(inputs, {output.get()});
      if (!status.ok()) return status;
      result = ReplaceFrameProps(*output->GetFrame(), timing_props.get());
      if (result < 0) {
        return util::FailedPreconditionError("Failed to copy frame properties: " +
                                             AVErrorToStr(result));
      }
    } else {
      output->SwapFrame(&input_datagrams[0]);
    }
    output->SetFrameStreamIndex(video_stream);
    {
      StageTimer timer(&stage_times_.encode_wait_ns);
      status = encode.Push(std::move(output));
    }
    if (!status.ok()) return status;
    NoteFrameDone(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count());
  }
}

void FfmpegTranscoder::NoteFrameDone(int64_t done_ns) {
  StageTimes& t = stage_times_;
  const int64_t frame = t.frames - 1;
  if (frame % t.frame_done_stride != 0) return;
  if (t.frame_done_ns.size() >= StageTimes::kFrameDoneTimes) {
    for (size_t i = 0; 2 * i < t.frame_done_ns.size(); ++i) {
      t.frame_done_ns[i] = t.frame_done_ns[2 * i];
    }
    t.frame_done_ns.resize((t.frame_done_ns.size() + 1) / 2);
    t.frame_done_stride *= 2;
    if (frame % t.frame_done_stride != 0) return;
  }
  t.frame_done_ns.push_back(done_ns);
}

util::Status FfmpegTranscoder::ReadNextSynchronizedFramesAndWritePackets(
    FrameReadAhead* ahead, const std::vector<AVDatagram*>& inputs, EncodeWorker* encode) {
  std::unique_ptr<FrameReadAhead::Step> step = ahead->Next();
  for (std::unique_ptr<AVDatagram>& packet : step->packets) {
    util::Status status = encode->Push(std::move(packet));
    if (!status.ok()) return status;
  }
  if (!step->status.ok()) return step->status;
  for (size_t i = 0; i < inputs.size(); ++i) inputs[i]->SwapFrame(step->frames[i].get());
  return util::OkStatus();
}

util::StatusOr<VideoInfo> FfmpegTranscoder::GetOutputVideoInfo() const {
  if (!process_called_.load()) {
    return util::FailedPreconditionError(
        "FfmpegTranscoder: GetOutputVideoInfo() called before Process()");
  }
  if (!output_video_info_.has_value()) {
    return util::FailedPreconditionError("FfmpegTranscoder: Output video info not initialized");
  }
  return *output_video_info_;
}

double FfmpegTranscoder::GetProgress() const {
  if (decoders_.empty()) return 0;
  double sum = 0;
  for (const auto& decoder : decoders_) sum += decoder->GetProgress();
  return ClampProgress(sum / static_cast<double>(decoders_.size()));
}

util::StatusOr<std::vector<VideoInfo>> FfmpegTranscoder::GetDecoderVideoInfos() const {
  if (!process_called_.load() || decoders_.empty()) {
    return util::FailedPreconditionError(
        "FfmpegTranscoder: GetDecoderVideoInfos() called before Process(). No decoders have been "
        "initialized");
  }
  std::vector<VideoInfo> infos;
  for (const auto& decoder : decoders_) {
    if (!decoder->HasVideoInfo()) {
      return util::FailedPreconditionError("FfmpegTranscoder: Decoder does not have VideoInfo");
    }
    infos.push_back(decoder->GetVideoInfo());
  }
  return infos;
}

util::StatusOr<std::vector<const AVFormatContext*>> FfmpegTranscoder::GetDecoderContexts() const {
  if (!process_called_.load() || decoders_.empty()) {
    return util::FailedPreconditionError(
        "FfmpegTranscoder: GetDecoderContexts() called before Process(). No decoders have been "
        "initialized");
  }
  std::vector<const AVFormatContext*> contexts;
  for (const auto& decoder : decoders_) {
    if (decoder->GetContext() == nullptr) {
      return util::FailedPreconditionError("FfmpegTranscoder: Decoders do not have context");
    }
    contexts.push_back(decoder->GetContext());
  }
  return contexts;
}

}  // namespace vr_pelton
