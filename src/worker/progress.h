// The node this worker runs as and what it has done, as the state file keeps them.
#pragma once

#include "store/files.h"

namespace zelvo::worker {

class ProgressRecord {
 public:
  store::NodeId node_id;  // empty while the worker has no node
  long long tasks_completed = 0;
  double total_earned = 0.0;
  double restored_earned = 0.0;  // total_earned as the last load found it

  bool has_node() const { return !node_id.empty(); }
  // Reads the state file; throws when it is damaged. A stored id that the platform could
  // not have issued is logged and dropped.
  void load();
  // Writes the state file; throws when it cannot.
  void save() const;
  // Writes the state file after a task; a failure is logged (once until a write succeeds
  // again) and the next change tries again.
  void keep();

 private:
  bool write_failed_ = false;
};

}  // namespace zelvo::worker
