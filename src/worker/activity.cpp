#include "worker/activity.h"

#include <unistd.h>

#include "base/version.h"
#include "worker/internal.h"
#include "worker/messages.h"

namespace zelvo::worker {

void ActivityRecord::begin(double started, long long tasks, double earned) {
  record_ = {};
  record_.pid = ::getpid();
  record_.started = started;
  record_.version = ZELVO_VERSION;
  record_.tasks_at_start = tasks;
  record_.earned_at_start = earned;
  written_.reset();
  write();
}

void ActivityRecord::write() {
  if (written_ == record_) return;
  try {
    store::save_activity(record_);
    written_ = record_;
  } catch (const std::exception& e) {
    detail::log().debug(msg::ACTIVITY_WRITE_FAILED, store::ACTIVITY_FILE.string(), e.what());
  }
}

void ActivityRecord::end() {
  store::remove_activity();
}

}  // namespace zelvo::worker
