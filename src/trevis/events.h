// Event types of the tracing runtime: definitions (wire id, class, flags,
// "name[:argument names]"), the process-wide registries of definitions and
// zones, the standard events, and scope instrumentation.
//
//   void Parse() {
//     TREVIS_SCOPE();  // scope-enter now, scope-leave at the closing brace
//     ...
//   }
//
// Scopes record only on threads that have a buffer (see Runtime).
#ifndef TREVIS_EVENTS_H_
#define TREVIS_EVENTS_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "trevis/event_buffer.h"
#include "trevis/platform.h"

namespace trevis {

struct EventDefinition {
  // Appends the typed argument list; `names` points just behind the first
  // single colon of name_spec, or is null.
  using ArgumentAppender = void (*)(std::string* out, const char* names);

  static constexpr int32_t kDefineEventWireId = 1;
  static constexpr int32_t kScopeLeaveWireId = 2;
  // Wire ids of definitions made at run time; starts at 3.
  static std::atomic<int32_t> next_event_id_;

  int32_t wire_id = 0;
  int32_t event_class = 0;  // 0 plain event, 1 scope
  int32_t flags = 0;
  const char* name_spec = nullptr;  // static text "name[:arg,arg,...]"
  ArgumentAppender appender = nullptr;

  // The name: up to the first single colon ("::" belongs to the name).
  void AppendName(std::string* out) const;
  // "type name, type name, ..."; nothing without an appender.
  void AppendArguments(std::string* out) const;
};

// Appends ", " (unless out is empty), the type name, a blank and the next
// argument name from *cursor ("a" + index when the names are used up, after
// which *cursor is null).
void ZipArgument(std::string* out, int index, const char* type_name, const char** cursor);

namespace types {

template <typename T>
struct ArgTypeDef;

template <>
struct ArgTypeDef<uint16_t> {
  static constexpr const char* kName = "uint16";
  static uint32_t Emit(EventBuffer*, uint16_t v) { return v; }
};

template <>
struct ArgTypeDef<uint32_t> {
  static constexpr const char* kName = "uint32";
  static uint32_t Emit(EventBuffer*, uint32_t v) { return v; }
};

template <>
struct ArgTypeDef<const char*> {
  static constexpr const char* kName = "ascii";
  static uint32_t Emit(EventBuffer* buffer, const char* text) {
    return buffer->string_table()->GetStringId(text);
  }
};

}  // namespace types

template <typename... Args>
struct ArgumentZipper {
  static void Append(std::string* out, const char* names) {
    int index = 0;
    (ZipArgument(out, index++, types::ArgTypeDef<Args>::kName, &names), ...);
  }
};

// The generic recorder: [wire id, time, arguments...], then commit.
template <typename... Args>
struct EventIf {
  static void InvokeSpecific(EventBuffer* buffer, int32_t wire_id, Args... args) {
    uint32_t* slots = buffer->AddSlots(2 + sizeof...(Args));
    slots[0] = static_cast<uint32_t>(wire_id);
    slots[1] = internal::NowMicros32();
    uint32_t* arg = slots + 2;
    ((*arg++ = types::ArgTypeDef<Args>::Emit(buffer, args)), ...);
    buffer->Commit();
  }
};

class EventRegistry {
 public:
  static EventRegistry* GetInstance();
  void AddEventDefinition(const EventDefinition& definition);
  // Copies of the definitions from index `from` on.
  std::vector<EventDefinition> GetEventDefinitions(size_t from);

 private:
  std::mutex mu_;
  std::deque<EventDefinition> definitions_;
};

// Registers a definition with the next wire id (or `fixed_wire_id` when not
// 0) and returns it.
EventDefinition RegisterEventDefinition(int32_t fixed_wire_id, int32_t event_class,
                                        int32_t flags, const char* name_spec,
                                        EventDefinition::ArgumentAppender appender);

class ZoneRegistry {
 public:
  struct ZoneDefinition {
    int32_t id;
    std::string name;
    std::string type;
    std::string location;
  };

  static ZoneRegistry* GetInstance();
  // Null texts count as empty. Returns the new zone's id (from 1).
  int32_t CreateZone(const char* name, const char* type, const char* location);
  // Records a zone-create event for every zone from index `from`; returns
  // the zone count.
  size_t EmitZones(EventBuffer* buffer, size_t from);

 private:
  std::mutex mu_;
  int32_t next_zone_id_ = 1;
  std::deque<ZoneDefinition> zones_;
};

class StandardEvents {
 public:
  static const EventDefinition& GetDefineEventEvent();
  static const EventDefinition& GetScopeLeaveEvent();
  static const EventDefinition& GetCreateZoneEvent();

  static void DefineEvent(EventBuffer* buffer, uint16_t wire_id, uint16_t event_class,
                          uint32_t flags, const char* name, const char* args);
  static void ScopeLeave(EventBuffer* buffer);
  static void CreateZone(EventBuffer* buffer, uint16_t zone_id, const char* name,
                         const char* type, const char* location);
  static void SetZone(EventBuffer* buffer, uint16_t zone_id);
  static void FrameStart(EventBuffer* buffer, uint32_t number);
  static void FrameEnd(EventBuffer* buffer, uint32_t number);
};

namespace internal {
// Registers the scope definition of one instrumented site: class 1, flags 0,
// the signature with every ":" turned into "#". Returns its wire id.
int32_t DefineScopeSite(const char* signature);
}  // namespace internal

template <bool kEnabled>
class AutoScopeIf;

template <>
class AutoScopeIf<true> {
 public:
  explicit AutoScopeIf(const int32_t* event_id) : event_id_(event_id) { Enter(); }
  ~AutoScopeIf() {
    if (buffer_ != nullptr) Record(EventDefinition::kScopeLeaveWireId);
  }
  AutoScopeIf(const AutoScopeIf&) = delete;
  AutoScopeIf& operator=(const AutoScopeIf&) = delete;

 private:
  void Enter() {
    buffer_ = PlatformGetThreadLocalEventBuffer();
    if (buffer_ != nullptr) Record(*event_id_);
  }
  void Record(int32_t id) {
    uint32_t* slots = buffer_->AddSlots(2);
    slots[0] = static_cast<uint32_t>(id);
    slots[1] = internal::NowMicros32();
    buffer_->Commit();
  }

  const int32_t* event_id_;
  EventBuffer* buffer_ = nullptr;
};

template <>
class AutoScopeIf<false> {
 public:
  explicit AutoScopeIf(const int32_t*) {}
};

}  // namespace trevis

#define TREVIS_SCOPE()                                                  \
  static const int32_t trevis_scope_id_ =                               \
      ::trevis::internal::DefineScopeSite(__PRETTY_FUNCTION__);         \
  ::trevis::AutoScopeIf<true> trevis_scope_guard_(&trevis_scope_id_)

#endif  // TREVIS_EVENTS_H_
