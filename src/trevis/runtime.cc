/*
 * Runs the trace runtime: it owns the event buffers, lends them to threads and task runs, and
 * writes saves. A new buffer first gets a zone and a frozen SetZone record, and only then joins
 * the owned list under mu_. Save() holds save_mu_ throughout but mu_ only while copying that list,
 * so buffers can still be created during a save. It measures the buffers, then collects
 * definitions and zones, and writes these ahead of the thread and task chunks that refer to them.
 * Where both mutexes are needed, save_mu_ is taken before mu_.
 */
#include "trevis/runtime.h"

#include <cstring>
#include <fstream>

#include "trevis/platform.h"

namespace trevis {
namespace {

constexpr size_t kThreadBufferBytes = 16384;

constexpr char kJsonFileHeader[] =
    "{\"type\": \"file_header\",\"timebase\": 0,\"flags\": [\"has_high_resolution_times\"],"
    "\"contextInfo\": {\"contextType\": \"script\",\"title\": \"C++ Trace\"}}";

// One buffer with the part headers taken before any chunk is written. They fix the extent of its
// strings and events for this save while its thread may go on recording.
struct EventSnapshot {
  EventBuffer* buffer;
  OutputBuffer::PartHeader strings;
  OutputBuffer::PartHeader events;
};

bool WriteEventChunk(OutputBuffer* output, EventSnapshot* snapshot, bool drop) {
  OutputBuffer::ChunkHeader chunk;
  chunk.chunk_id = 2;
  chunk.chunk_type = 2;
  chunk.start_time = 0;
  chunk.end_time = internal::NowMicros32();
  // The string part comes first, so the two WriteTo() calls below must keep this order to match
  // the part table.
  OutputBuffer::PartHeader parts[2] = {snapshot->strings, snapshot->events};
  output->StartChunk(&chunk, parts, 2);
  if (!snapshot->buffer->string_table()->WriteTo(parts[0], output)) return false;
  return snapshot->buffer->WriteTo(parts[1], output, drop);
}

void WriteFileHeader(OutputBuffer* output) {
  output->WriteWord(0xDEADBEEF);
  output->WriteWord(0xE8214400);
  output->WriteWord(10);
  OutputBuffer::ChunkHeader chunk;
  chunk.chunk_id = 1;
  chunk.chunk_type = 1;
  chunk.start_time = 0xFFFFFFFF;
  chunk.end_time = 0xFFFFFFFF;
  OutputBuffer::PartHeader part;
  part.part_type = OutputBuffer::kJsonFileHeaderPart;
  // Leaves out the terminating zero: 138 bytes of text, which Align() pads to 140. With 24 bytes
  // of chunk header and 12 for the part entry, the chunk is 176 bytes long.
  part.length = sizeof(kJsonFileHeader) - 1;
  output->StartChunk(&chunk, &part, 1);
  output->Write(kJsonFileHeader, part.length);
  output->Align();
}

// Binds a fresh buffer to a new zone: SetZone becomes its frozen prefix.
std::unique_ptr<EventBuffer> MakeZoneBuffer(const std::string& zone_name, const char* type,
                                            const char* location) {
  auto buffer = std::make_unique<EventBuffer>(kThreadBufferBytes);
  const int32_t zone = ZoneRegistry::GetInstance()->CreateZone(zone_name.c_str(), type, location);
  StandardEvents::SetZone(buffer.get(), static_cast<uint16_t>(zone));
  // Frozen slots survive dropping, so a later save of this buffer still begins with its zone, even
  // when no other event is left.
  buffer->FreezePrefixSlots();
  return buffer;
}

}  // namespace

const Runtime::SaveOptions Runtime::SaveOptions::kDefault;

Runtime* Runtime::GetInstance() {
  static Runtime* runtime = new Runtime();
  return runtime;
}

Runtime::Runtime() {
  PlatformInitializeThreading();
  // Registered first, so they precede every other definition of the runtime.
  StandardEvents::GetScopeLeaveEvent();
  StandardEvents::GetCreateZoneEvent();
}

void Runtime::AddOwnedBuffer(EventBuffer* buffer) {
  std::lock_guard<std::mutex> lock(mu_);
  buffers_.emplace_back(buffer);
}

// The pointers stay valid after mu_ is released because only ResetForTesting() removes buffers,
// and it needs save_mu_, which callers of this method must hold.
std::vector<EventBuffer*> Runtime::CopyBuffers() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<EventBuffer*> copy;
  copy.reserve(buffers_.size());
  for (const auto& b : buffers_) copy.push_back(b.get());
  return copy;
}

EventBuffer* Runtime::RegisterExternalThread(const std::string& name, const std::string& type,
                                             const std::string& location) {
  int32_t n;
  {
    std::lock_guard<std::mutex> lock(mu_);
    n = external_thread_count_++;
  }
  // The buffer joins the saved list only once its zone prefix is in place,
  // so a concurrent save never reads a half-built buffer.
  std::unique_ptr<EventBuffer> buffer =
      MakeZoneBuffer(std::to_string(n) + ":" + name, type.c_str(), location.c_str());
  EventBuffer* raw = buffer.release();
  AddOwnedBuffer(raw);
  return raw;
}

EventBuffer* Runtime::EnableCurrentThread(const std::string& name, const std::string& type,
                                          const std::string& location) {
  // A thread that already records keeps its buffer and zone; the arguments are then ignored.
  if (EventBuffer* existing = PlatformGetThreadLocalEventBuffer()) return existing;
  EventBuffer* buffer = RegisterExternalThread(name, type, location);
  PlatformSetThreadLocalEventBuffer(buffer);
  return buffer;
}

void Runtime::DisableCurrentThread() { PlatformSetThreadLocalEventBuffer(nullptr); }

EventBuffer* Runtime::PopTaskEventBuffer(const std::string& task_name) {
  int32_t n;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Creates the entry on a task's first use. The reference must not be used after mu_ is
    // released, since another insertion may move map entries.
    TaskDefinition& task = tasks_[task_name];
    if (!task.idle_buffers.empty()) {
      EventBuffer* buffer = task.idle_buffers.front();
      task.idle_buffers.pop_front();
      return buffer;
    }
    // Grows only when no buffer is idle: two overlapping runs of "decode" get zones "decode:0" and
    // "decode:1", and later runs reuse them.
    n = task.instance_count++;
  }
  std::unique_ptr<EventBuffer> buffer =
      MakeZoneBuffer(task_name + ":" + std::to_string(n), "TASK", "");
  EventBuffer* raw = buffer.release();
  AddOwnedBuffer(raw);
  return raw;
}

void Runtime::PushTaskEventBuffer(const std::string& task_name, EventBuffer* buffer) {
  if (buffer == nullptr) return;
  std::lock_guard<std::mutex> lock(mu_);
  // Ownership stays with buffers_; the idle list only lends. A buffer must be pushed once per pop,
  // or two runs could be handed the same one.
  tasks_[task_name].idle_buffers.push_front(buffer);
}

void Runtime::ClearThreadData() {
  std::lock_guard<std::mutex> save_lock(save_mu_);
  for (EventBuffer* buffer : CopyBuffers()) {
    OutputBuffer::PartHeader header;
    buffer->PopulateHeader(&header);
    // A null output discards the events covered by the header without writing them.
    buffer->WriteTo(header, nullptr, /*drop=*/true);
  }
}

void Runtime::ResetForTesting() {
  std::lock_guard<std::mutex> save_lock(save_mu_);
  // Must come before the buffers are destroyed: a thread that exits later would otherwise mark its
  // end in freed memory.
  internal::InvalidateThreadLocalEventBuffers();
  std::lock_guard<std::mutex> lock(mu_);
  buffers_.clear();
  tasks_.clear();
}

bool Runtime::Save(std::ostream* stream, const SaveOptions& options) {
  std::lock_guard<std::mutex> save_lock(save_mu_);
  SaveCheckpoint* checkpoint = options.checkpoint;
  bool header_due = checkpoint == nullptr;
  if (checkpoint != nullptr && checkpoint->header_due) {
    header_due = true;
    checkpoint->header_due = false;
  }
  const std::vector<EventBuffer*> buffers = CopyBuffers();

  OutputBuffer output(stream);
  if (header_due) WriteFileHeader(&output);

  // Events first: the string table then counts every text they refer to.
  std::vector<EventSnapshot> snapshots(buffers.size());
  for (size_t i = 0; i < buffers.size(); ++i) {
    snapshots[i].buffer = buffers[i];
    buffers[i]->PopulateHeader(&snapshots[i].events);
    buffers[i]->string_table()->PopulateHeader(&snapshots[i].strings);
  }

  // Read after the buffers were measured. An event's definition and a buffer's zone are registered
  // before the event or buffer can show up there, so this save or an earlier one covers them.
  const uint64_t d0 = checkpoint != nullptr ? checkpoint->definitions_written : 0;
  const uint64_t z0 = checkpoint != nullptr ? checkpoint->zones_written : 0;
  EventBuffer definitions(kThreadBufferBytes);
  const std::vector<EventDefinition> new_definitions =
      EventRegistry::GetInstance()->GetEventDefinitions(d0);
  std::string name, args;
  for (const EventDefinition& d : new_definitions) {
    name.clear();
    args.clear();
    d.AppendName(&name);
    d.AppendArguments(&args);
    // The first call registers the define event itself, after the list above was copied. That
    // definition therefore goes out with the next save.
    StandardEvents::DefineEvent(&definitions, static_cast<uint16_t>(d.wire_id),
                                static_cast<uint16_t>(d.event_class),
                                static_cast<uint32_t>(d.flags), name.c_str(), args.c_str());
  }
  const size_t zone_count = ZoneRegistry::GetInstance()->EmitZones(&definitions, z0);

  EventSnapshot definitions_snapshot{&definitions, {}, {}};
  definitions.PopulateHeader(&definitions_snapshot.events);
  definitions.string_table()->PopulateHeader(&definitions_snapshot.strings);
  // Written even when nothing is new; its event part is then empty.
  bool ok = WriteEventChunk(&output, &definitions_snapshot, /*drop=*/false);

  for (size_t i = 0; ok && i < snapshots.size(); ++i) {
    ok = WriteEventChunk(&output, &snapshots[i], options.drop);
  }
  ok = ok && !stream->bad() && !stream->fail();
  if (ok && checkpoint != nullptr) {
    // Counts what was copied, not the registry's present size, so definitions added meanwhile are
    // left for the next save. For example, 3 written plus 2 new gives 5. After a failed save both
    // counts stay, and the same entries are written again.
    checkpoint->definitions_written = d0 + new_definitions.size();
    checkpoint->zones_written = zone_count;
  }
  return ok;
}

bool Runtime::SaveToFile(const std::string& path, const SaveOptions& options) {
  std::ofstream file(path, options.open_mode | std::ios_base::out);
  if (!file.is_open()) return false;
  if ((options.open_mode & std::ios_base::app) && options.checkpoint != nullptr) {
    // Appending mode reports the position lazily; ask for the end.
    file.seekp(0, std::ios_base::end);
    // An empty file holds nothing from earlier saves, so the checkpoint starts over and the
    // header, definitions and zones are written again.
    if (file.tellp() == std::streampos(0)) *options.checkpoint = SaveCheckpoint();
  }
  const bool saved = Save(&file, options);
  // Closing flushes the remaining bytes and can itself fail, so the stream state is tested only
  // afterwards.
  file.close();
  return saved && !file.fail();
}

}  // namespace trevis
