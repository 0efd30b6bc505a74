// The worker's outbox: a finished task's result kept under ~/.zelvo until the platform has
// answered its completion, so that an outage, a lost answer or a restart of the worker
// costs no finished work. One owner-only file per task, written atomically.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "base/json.h"
#include "store/files.h"

namespace zelvo::store {

inline constexpr HomePath OUTBOX_DIR{".zelvo/outbox"};

// What a completion sends, and for whom.
struct PendingReport {
  Json task_id;  // as the assignment list gave it
  NodeId node;   // the node that accepted the task
  double actual_cost = 0;
  Json result;
  double duration_seconds = 0;
};

// Writes the task's record (mode 0600, OUTBOX_DIR 0700), replacing one for the same task.
// Throws FileError when it cannot.
void save_report(const PendingReport& report);
// Every record, oldest first. A damaged record (a torn or planted file) is left where it is
// and not returned; `damaged` (when given) gets its path.
std::vector<PendingReport> load_reports(std::vector<std::filesystem::path>* damaged = nullptr);
// Deletes the task's record; a missing one is no failure.
void remove_report(const Json& task_id);
// How many records there are (0 without an outbox), for `status`.
size_t count_reports();

}  // namespace zelvo::store
