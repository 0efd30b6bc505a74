// The user's pause wish (`zelvo pause`): while it holds, the poll loop takes no new task;
// heartbeats go on and tasks in hand finish.
#include <optional>

#include "base/clock.h"
#include "store/pause.h"
#include "worker/internal.h"

namespace zelvo::worker {

using detail::log;

namespace {

std::optional<store::PauseWish> stored_wish() {
  try {
    return store::load_pause();
  } catch (const std::exception& e) {
    log().warn("⚠️ {}", e.what());
    return std::nullopt;
  }
}

}  // namespace

void ZelvoWorker::read_pause_wish() {
  std::optional<store::PauseWish> wish = stored_wish();
  if (wish == pause_wish_) return;
  const double now = wall_seconds();
  if (wish && wish->active(now)) {
    if (wish->until)
      log().info("⏸  已手动暂停接收新任务 (至 {})", store::pause_end_text(*wish->until, now));
    else
      log().info("⏸  已手动暂停接收新任务 (运行 zelvo resume 恢复)");
  } else if (!wish && pause_wish_ && pause_wish_->active(now)) {
    log().info("▶  已手动恢复接收新任务");
  }
  // A wish that has already run out ends below, with its own line.
  pause_wish_ = wish;
  paused_by_user();
}

bool ZelvoWorker::paused_by_user() {
  if (pause_wish_ && !pause_wish_->active(wall_seconds())) {
    log().info("▶  暂停已到期，恢复接收新任务");
    store::remove_pause_if(*pause_wish_);
    pause_wish_.reset();
  }
  activity_.paused = pause_wish_.has_value();
  activity_.paused_until = pause_wish_ ? pause_wish_->until : std::nullopt;
  note_activity();
  return activity_.paused;
}

}  // namespace zelvo::worker
