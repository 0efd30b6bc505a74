#include "worker/progress.h"

#include "base/clock.h"
#include "base/text.h"
#include "worker/internal.h"
#include "worker/messages.h"

namespace zelvo::worker {

void ProgressRecord::load() {
  store::Progress progress = store::load_progress();
  node_id = std::move(progress.node_id);
  // A stored id goes into request paths; one that the platform could not have issued
  // (a damaged or planted file) is not used.
  if (has_node() && !node_id.usable()) {
    detail::log().warn(msg::STORED_NODE_INVALID, take_code_points(dump_line(node_id.json(), false), 40));
    node_id = {};
  }
  tasks_completed = progress.tasks_completed;
  total_earned = restored_earned = progress.total_earned;
}

void ProgressRecord::save() const {
  store::save_progress({node_id, local_iso_now(), tasks_completed, total_earned});
}

void ProgressRecord::keep() {
  try {
    save();
    write_failed_ = false;
  } catch (const std::exception& e) {
    // One line per run of failures; the next change writes the whole state again.
    if (!write_failed_) detail::log().error(msg::STATE_WRITE_FAILED, store::STATE_FILE.string(), e.what());
    write_failed_ = true;
  }
}

}  // namespace zelvo::worker
