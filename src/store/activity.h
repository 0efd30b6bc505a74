// What a running worker says about itself beyond running (worker-status.json).
#pragma once

#include <optional>
#include <string>

#include <sys/types.h>

#include "store/home.h"

namespace zelvo::store {

// What a running worker writes about itself for `status`, whenever one of these changes.
// Times are wall-clock seconds since the epoch.
struct WorkerActivity {
  pid_t pid = 0;                             // the worker's process: a record naming another is not its own
  double started = 0;                        // when the worker started
  std::optional<double> last_heartbeat;      // the last heartbeat the platform took
  std::optional<double> reconnecting_since;  // the first failed heartbeat since then
  // Why new tasks are held back, if at all.
  bool busy_cpu = false;
  bool on_battery = false;
  std::optional<std::string> outside_hours;  // the active hours it is outside of
  bool paused = false;                       // the user's pause wish (`zelvo pause`)
  std::optional<double> paused_until;        // its end; none while paused until `resume`
  std::string version;                       // of the program that runs the worker
  std::optional<double> reloaded;            // the last reload of settings and pause wish
  // The totals of the state file when the worker started, to tell what this run added.
  long long tasks_at_start = 0;
  double earned_at_start = 0;

  bool holding_back() const { return busy_cpu || on_battery || outside_hours || paused; }
  bool operator==(const WorkerActivity&) const = default;
};

// Writes ACTIVITY_FILE (mode 0600) through a rename; throws FileError when it cannot.
void save_activity(const WorkerActivity& activity);
// The record in ACTIVITY_FILE; nullopt when there is none or it is damaged or incomplete
// (it only adds to what status shows, so a bad record is passed over).
std::optional<WorkerActivity> load_activity();
// Deletes ACTIVITY_FILE; a missing file is no failure, nor is one that cannot be deleted.
void remove_activity();

}  // namespace zelvo::store
