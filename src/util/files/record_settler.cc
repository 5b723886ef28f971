// Who settles a record's files (SettlerOf): its maker's engine while that
// runs, this process where it settles for the maker, anyone otherwise.
#include "util/files/file_records_internal.h"

#include <mutex>
#include <set>

namespace dioptra {
namespace records {
namespace {

// The ended processes this process settles what they left for their engine
// (SettleRecordsOfEndedProcess), in this boot: its sweeps take their records
// too, though the engine runs (where only their lease can tell the end, the
// settling itself passes them by). Never destroyed: sweeps may run at exit.
std::mutex settling_mutex;
std::set<pid_t>& SettlingFor() {
  static auto* pids = new std::set<pid_t>;
  return *pids;
}

bool SettlesFor(const RecordMaker& maker) {
  if (maker.boot != BootId() || InOtherPidNamespace(maker)) return false;
  std::lock_guard<std::mutex> lock(settling_mutex);
  return SettlingFor().count(maker.pid) != 0;
}

bool EngineRuns(const RecordMaker& maker) {
  if (maker.engine <= 0 || maker.engine_start == 0 || maker.boot.empty() ||
      maker.boot != BootId() || !ThisMachine(maker) || InOtherPidNamespace(maker)) {
    return false;
  }
  char state = '?';
  uint64_t start = 0;
  return ProcessState(maker.engine, &state, &start) && state != 'Z' && state != 'X' &&
         start == maker.engine_start;
}

}  // namespace

Settler SettlerOf(const RecordMaker& maker) {
  if (!EngineRuns(maker)) return Settler::kAnyone;
  return SettlesFor(maker) ? Settler::kThisProcess : Settler::kItsEngine;
}

void SettleFor(pid_t pid) {
  std::lock_guard<std::mutex> lock(settling_mutex);
  SettlingFor().insert(pid);
}

}  // namespace records
}  // namespace dioptra
