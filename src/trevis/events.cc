/*
 * Gives each kind of event a definition with a wire id and records the runtime's standard events
 * under those ids. RegisterEventDefinition() chooses the id and puts a copy into the
 * EventRegistry; the standard events do this once, on first use, through function-local statics,
 * and then write their values into an EventBuffer. The name and argument names share one text,
 * which AppendName() and AppendArguments() split on demand. Definitions hold only a pointer to
 * that text, so it must stay alive as long as they do.
 */
#include "trevis/events.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

namespace trevis {

std::atomic<int32_t> EventDefinition::next_event_id_{3};

// A single colon ends the name and a double one belongs to it: "a::b:c" gives "a::b". Without an
// appender there are no arguments, so the text is taken whole, colons included.
void EventDefinition::AppendName(std::string* out) const {
  if (name_spec == nullptr) return;
  if (appender == nullptr) {
    out->append(name_spec);
    return;
  }
  for (const char* p = name_spec; *p != '\0'; ++p) {
    if (*p == ':') {
      if (p[1] != ':') return;
      out->append("::");
      ++p;
      continue;
    }
    out->push_back(*p);
  }
}

// Must find the same single colon as AppendName(). If there is none, the appender still runs with
// null names, so the argument types are listed with generated names.
void EventDefinition::AppendArguments(std::string* out) const {
  if (appender == nullptr || name_spec == nullptr) return;
  const char* names = nullptr;
  for (const char* p = name_spec; *p != '\0'; ++p) {
    if (*p == ':') {
      if (p[1] == ':') {
        ++p;
        continue;
      }
      names = p + 1;
      break;
    }
  }
  appender(out, names);
}

// Appends one "type name" pair and moves the cursor on. From "zoneId,name" it takes "zoneId" and
// leaves the cursor at ",name", where the next call skips the comma. Once the names run out the
// cursor turns null, and this and later arguments are called by index, such as "a2".
void ZipArgument(std::string* out, int index, const char* type_name, const char** cursor) {
  // Bytes of 128 and above are negative as signed chars, so they are skipped
  // together with blanks and control characters.
  auto separator = [](char c) { return c == ',' || static_cast<signed char>(c) < '!'; };
  // Text already in the output counts as an earlier argument, so the first call needs an empty
  // string to avoid a leading comma.
  if (!out->empty()) out->append(", ");
  out->append(type_name);
  out->push_back(' ');
  const char* p = *cursor;
  if (p != nullptr) {
    while (*p != '\0' && separator(*p)) ++p;
    if (*p == '\0') p = nullptr;
  }
  if (p == nullptr) {
    *cursor = nullptr;
    // Large enough for any 32-bit index: the letter, up to 11 characters of number and the
    // terminator make 13.
    char name[16];
    std::snprintf(name, sizeof(name), "a%d", index);
    out->append(name);
    return;
  }
  const char* start = p;
  while (*p != '\0' && !separator(*p)) ++p;
  out->append(start, p - start);
  *cursor = p;
}

EventRegistry* EventRegistry::GetInstance() {
  static EventRegistry registry;
  return &registry;
}

void EventRegistry::AddEventDefinition(const EventDefinition& definition) {
  std::lock_guard<std::mutex> lock(mu_);
  definitions_.push_back(definition);
}

// Lets a caller fetch only what is new: with 5 definitions, 3 returns the last two and 5 returns
// none. The result is a copy, so it can be used without the lock.
std::vector<EventDefinition> EventRegistry::GetEventDefinitions(size_t from) {
  std::lock_guard<std::mutex> lock(mu_);
  if (from >= definitions_.size()) return {};
  return std::vector<EventDefinition>(definitions_.begin() + from, definitions_.end());
}

EventDefinition RegisterEventDefinition(int32_t fixed_wire_id, int32_t event_class,
                                        int32_t flags, const char* name_spec,
                                        EventDefinition::ArgumentAppender appender) {
  EventDefinition d;
  // A nonzero fixed id uses up no number; zero draws the next one, starting at 3. The draw happens
  // before the registry is locked, so concurrent registrations can be listed out of id order.
  d.wire_id = fixed_wire_id != 0 ? fixed_wire_id
                                 : EventDefinition::next_event_id_.fetch_add(1);
  d.event_class = event_class;
  d.flags = flags;
  d.name_spec = name_spec;
  d.appender = appender;
  EventRegistry::GetInstance()->AddEventDefinition(d);
  return d;
}

ZoneRegistry* ZoneRegistry::GetInstance() {
  static ZoneRegistry registry;
  return &registry;
}

int32_t ZoneRegistry::CreateZone(const char* name, const char* type, const char* location) {
  std::lock_guard<std::mutex> lock(mu_);
  const int32_t id = next_zone_id_++;
  // Null texts are stored as empty ones, so EmitZones() need not check for them.
  zones_.push_back(ZoneDefinition{id, name != nullptr ? name : "", type != nullptr ? type : "",
                                  location != nullptr ? location : ""});
  return id;
}

// Returns the value to pass as `from` next time, so that each zone is written once to a buffer.
size_t ZoneRegistry::EmitZones(EventBuffer* buffer, size_t from) {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = from; i < zones_.size(); ++i) {
    const ZoneDefinition& z = zones_[i];
    // The event has 16 bits for the id, so ids must stay below 65536. The zone lock is held here,
    // and the first call also takes the EventRegistry lock; code holding that one must not call
    // into this registry.
    StandardEvents::CreateZone(buffer, static_cast<uint16_t>(z.id), z.name.c_str(),
                               z.type.c_str(), z.location.c_str());
  }
  return zones_.size();
}

namespace {
constexpr int32_t kRuntimeFlags = 40;
constexpr int32_t kTimingFlags = 8;
}  // namespace

const EventDefinition& StandardEvents::GetDefineEventEvent() {
  // The zipper's types, the names in the text and the types DefineEvent() writes must agree in
  // number and order, or the definition would misdescribe the recorded data.
  static const EventDefinition d = RegisterEventDefinition(
      EventDefinition::kDefineEventWireId, 0, kRuntimeFlags,
      "trevis.event#define:wireId,eventClass,flags,name,args",
      &ArgumentZipper<uint16_t, uint16_t, uint32_t, const char*, const char*>::Append);
  return d;
}

const EventDefinition& StandardEvents::GetScopeLeaveEvent() {
  static const EventDefinition d = RegisterEventDefinition(
      EventDefinition::kScopeLeaveWireId, 0, kRuntimeFlags, "trevis.scope#leave", nullptr);
  return d;
}

const EventDefinition& StandardEvents::GetCreateZoneEvent() {
  // The leading zero asks for a drawn id, so its value depends on what was registered earlier.
  static const EventDefinition d = RegisterEventDefinition(
      0, 0, kRuntimeFlags, "trevis.zone#create:zoneId,name,type,location",
      &ArgumentZipper<uint16_t, const char*, const char*, const char*>::Append);
  return d;
}

void StandardEvents::DefineEvent(EventBuffer* buffer, uint16_t wire_id, uint16_t event_class,
                                 uint32_t flags, const char* name, const char* args) {
  // Two ids are involved: the first marks the record as a definition, the second is the id being
  // defined.
  EventIf<uint16_t, uint16_t, uint32_t, const char*, const char*>::InvokeSpecific(
      buffer, GetDefineEventEvent().wire_id, wire_id, event_class, flags, name, args);
}

void StandardEvents::ScopeLeave(EventBuffer* buffer) {
  EventIf<>::InvokeSpecific(buffer, GetScopeLeaveEvent().wire_id);
}

void StandardEvents::CreateZone(EventBuffer* buffer, uint16_t zone_id, const char* name,
                                const char* type, const char* location) {
  EventIf<uint16_t, const char*, const char*, const char*>::InvokeSpecific(
      buffer, GetCreateZoneEvent().wire_id, zone_id, name, type, location);
}

void StandardEvents::SetZone(EventBuffer* buffer, uint16_t zone_id) {
  // Registered on the first call, once even if several threads arrive together; later calls only
  // write the event.
  static const EventDefinition d = RegisterEventDefinition(
      0, 0, kRuntimeFlags, "trevis.zone#set:zoneId", &ArgumentZipper<uint16_t>::Append);
  EventIf<uint16_t>::InvokeSpecific(buffer, d.wire_id, zone_id);
}

void StandardEvents::FrameStart(EventBuffer* buffer, uint32_t number) {
  static const EventDefinition d = RegisterEventDefinition(
      0, 0, kTimingFlags, "trevis.timing#frameStart:number", &ArgumentZipper<uint32_t>::Append);
  EventIf<uint32_t>::InvokeSpecific(buffer, d.wire_id, number);
}

void StandardEvents::FrameEnd(EventBuffer* buffer, uint32_t number) {
  static const EventDefinition d = RegisterEventDefinition(
      0, 0, kTimingFlags, "trevis.timing#frameEnd:number", &ArgumentZipper<uint32_t>::Append);
  EventIf<uint32_t>::InvokeSpecific(buffer, d.wire_id, number);
}

namespace internal {

// Each call adds a new definition, even for a signature seen before, so a caller should keep the
// id. The signature must not be null.
int32_t DefineScopeSite(const char* signature) {
  // Definitions keep a pointer to their name, so the texts live in a store
  // that is never shrunk.
  static std::mutex mu;
  // A deque leaves existing strings in place when it grows. A vector could move them, and pointers
  // into short strings would then dangle.
  static std::deque<std::string> names;
  const char* name;
  {
    std::lock_guard<std::mutex> lock(mu);
    names.emplace_back(signature);
    std::string& text = names.back();
    for (char& c : text) {
      // Leaves no colon that could be read as the start of argument names: "Foo::Bar" becomes
      // "Foo##Bar".
      if (c == ':') c = '#';
    }
    name = text.c_str();
  }
  return RegisterEventDefinition(0, 1, 0, name, nullptr).wire_id;
}

}  // namespace internal
}  // namespace trevis
