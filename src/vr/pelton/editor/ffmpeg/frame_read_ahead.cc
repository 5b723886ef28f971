/*
 * Passes steps from one reading thread to the consumer through a bounded queue. The queue, the end
 * state and the busy time are shared under mutex_; ready_ wakes the consumer when a step is
 * queued, and room_ wakes the reader when one is taken or the object is being destroyed. Decoding
 * runs outside the lock, so Next can take a queued step meanwhile.
 */
#include "vr/pelton/editor/ffmpeg/frame_read_ahead.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "thread/port/thread_name.h"
#include "thread/run_catching.h"

namespace vr_pelton {

FrameReadAhead::FrameReadAhead(std::vector<FfmpegDecoder*> decoders, int packet_source,
                               size_t depth)
    : decoders_(std::move(decoders)),
      packet_source_(packet_source),
      depth_(std::max<size_t>(1, depth)),
      pairing_(decoders_) {
  // A reading thread the system refuses (a task limit reached) is the
  // first step's failure.
  const util::Status started = util::StartThread("The conversion", [this] { Run(); }, &thread_);
  if (!started.ok()) {
    last_ = started;
    ended_ = true;
  }
}

FrameReadAhead::~FrameReadAhead() {
  {
    // Set under the lock, so that the reader cannot test it and then fall asleep after the
    // notification has passed.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  room_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<FrameReadAhead::Step> FrameReadAhead::Next() {
  std::unique_lock<std::mutex> lock(mutex_);
  ready_.wait(lock, [this] { return !queue_.empty() || ended_; });
  if (queue_.empty()) {
    auto step = std::make_unique<Step>();
    step->status = last_;
    return step;
  }
  std::unique_ptr<Step> step = std::move(queue_.front());
  queue_.pop_front();
  // Remembered so that later calls, finding the queue empty, answer with this status instead of
  // waiting for a step that never comes.
  if (!step->status.ok()) {
    last_ = step->status;
    ended_ = true;
  }
  room_.notify_one();
  return step;
}

int64_t FrameReadAhead::busy_ns() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return busy_ns_;
}

std::unique_ptr<FrameReadAhead::Step> FrameReadAhead::ReadStep() {
  auto step = std::make_unique<Step>();
  util::Status status = pairing_.Read(
      &step->frames, [this, &step](int input, std::unique_ptr<AVDatagram> packet) {
        if (input == packet_source_) step->packets.push_back(std::move(packet));
      });
  if (!status.ok()) {
    step->frames.clear();
    step->status = status;
  }
  return step;
}

void FrameReadAhead::Run() {
  thread_port::SetCurrentThreadName("lathe_read_ahead");
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<Step> step = ReadStep();
    const bool last = !step->status.ok();
    std::unique_lock<std::mutex> lock(mutex_);
    busy_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
    // The step is read before there is room for it, so a depth of 2 means up to three steps read
    // ahead.
    room_.wait(lock, [this] { return queue_.size() < depth_ || stop_; });
    if (stop_) return;
    queue_.push_back(std::move(step));
    ready_.notify_one();
    if (last) return;
  }
}

}  // namespace vr_pelton
