// The running worker's activity record (worker-status.json), which `status` reads: the parts
// set its fields, and it goes to disk only when it has changed since the last write.
#pragma once

#include <optional>

#include "store/files.h"

namespace zelvo::worker {

class ActivityRecord {
 public:
  // A fresh record for a run that began at `started` (wall-clock seconds) from these
  // totals, written at once.
  void begin(double started, long long tasks, double earned);
  store::WorkerActivity& fields() { return record_; }
  // Writes the record when it has changed since the last write; a failed write is logged
  // at DEBUG only, since the file merely informs `status`.
  void write();
  // Removes the file: the run is over.
  void end();

 private:
  store::WorkerActivity record_;
  std::optional<store::WorkerActivity> written_;
};

}  // namespace zelvo::worker
