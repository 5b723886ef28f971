// The tracing runtime: owns every event buffer, hands buffers to threads and
// tasks (each bound to a named zone), and saves everything into a binary
// trace stream, optionally incrementally into one file across saves.
//
//   trevis::Runtime* rt = trevis::Runtime::GetInstance();
//   rt->EnableCurrentThread("decoder", "THREAD", "");
//   ... TREVIS_SCOPE() sites now record on this thread ...
//   trevis::Runtime::SaveCheckpoint checkpoint;
//   trevis::Runtime::SaveOptions options;
//   options.checkpoint = &checkpoint;
//   options.open_mode = std::ios::binary | std::ios::app;
//   rt->SaveToFile("/tmp/run.trace", options);
//
// Saves and ClearThreadData() run on any thread while others record; saves
// are serialised with each other.
#ifndef TREVIS_RUNTIME_H_
#define TREVIS_RUNTIME_H_

#include <cstdint>
#include <deque>
#include <ios>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "trevis/event_buffer.h"
#include "trevis/events.h"

namespace trevis {

class Runtime {
 public:
  // Kept by the caller between saves into one file.
  struct SaveCheckpoint {
    bool header_due = true;            // the next save writes the file header
    uint64_t definitions_written = 0;  // event definitions written so far
    uint64_t zones_written = 0;        // zones written so far
  };

  struct SaveOptions {
    // Incremental saving: only what earlier saves did not write.
    SaveCheckpoint* checkpoint = nullptr;
    // Drop every event written from a thread or task buffer from memory.
    bool drop = false;
    // SaveToFile's open mode; output is always added.
    std::ios_base::openmode open_mode = std::ios_base::binary | std::ios_base::trunc;

    static const SaveOptions kDefault;
  };

  struct TaskDefinition {
    std::deque<EventBuffer*> idle_buffers;
    int32_t instance_count = 0;
  };

  // Created on first use and never destroyed.
  static Runtime* GetInstance();

  // A new buffer bound to the zone "<n>:<name>", not installed anywhere.
  EventBuffer* RegisterExternalThread(const std::string& name, const std::string& type,
                                      const std::string& location);
  // The calling thread's buffer, made and installed on first call.
  EventBuffer* EnableCurrentThread(const std::string& name, const std::string& type,
                                   const std::string& location);
  // Stops recording on the calling thread; its buffer is still saved.
  void DisableCurrentThread();

  // A buffer for one run of a task: the most recently pushed idle one, or a
  // new one bound to the zone "<task>:<n>" of type "TASK".
  EventBuffer* PopTaskEventBuffer(const std::string& task_name);
  void PushTaskEventBuffer(const std::string& task_name, EventBuffer* buffer);

  // Drops every committed event; prefixes and string tables stay.
  void ClearThreadData();

  // Destroys every buffer and forgets the tasks. Installed thread buffers
  // read as null afterwards. No thread may be recording and no task buffer
  // may be in use while it runs.
  void ResetForTesting();

  // Writes one save into `stream`; true when every chunk was written and the
  // stream is still good.
  bool Save(std::ostream* stream, const SaveOptions& options = SaveOptions::kDefault);
  // Save() into a file; true only if it opened, saved and closed cleanly.
  bool SaveToFile(const std::string& path, const SaveOptions& options = SaveOptions::kDefault);

 private:
  Runtime();

  EventBuffer* CreateThreadEventBuffer();
  void AddOwnedBuffer(EventBuffer* buffer);
  std::vector<EventBuffer*> CopyBuffers();

  std::mutex mu_;
  std::vector<std::unique_ptr<EventBuffer>> buffers_;
  absl::flat_hash_map<std::string, TaskDefinition> tasks_;
  int32_t external_thread_count_ = 0;

  // Serialises saves, clearing and reset: dropping events frees chunks, which
  // two concurrent savers must not do twice.
  std::mutex save_mu_;
};

}  // namespace trevis

#endif  // TREVIS_RUNTIME_H_
