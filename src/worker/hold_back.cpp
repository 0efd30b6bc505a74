#include "worker/hold_back.h"

#include <optional>
#include <string>
#include <utility>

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

HoldBack::HoldBack(detail::Core& core, IdleRule idle_rule, std::filesystem::path power_supply_root,
                   std::function<int()> minute_of_day)
    : core_(core),
      idle_rule_(std::move(idle_rule)),
      power_supply_root_(std::move(power_supply_root)),
      minute_of_day_(std::move(minute_of_day)) {}

void HoldBack::begin() {
  pause_wish_.reset();
  read_pause_wish();
}

void HoldBack::start_measuring() {
  if (core_.settings.run_when_idle) idle_rule_.others_busy_percent();
}

bool HoldBack::holds() {
  const store::Settings& settings = core_.settings;
  const bool battery = !settings.run_on_battery && on_battery(power_supply_root_);
  if (battery != on_battery_)
    log().info(battery ? "⏸  本机使用电池供电 (run_on_battery: false)，暂停接收新任务"
                       : "▶  本机已接通电源 (run_on_battery: false)，不再因电池暂停");
  on_battery_ = battery;

  const bool outside = settings.active_hours && !settings.active_hours->contains(minute_of_day_());
  if (outside != outside_hours_) {
    const std::string hours = settings.active_hours ? settings.active_hours->text : std::string("-");
    if (outside)
      log().info("⏸  不在运行时段内 (active_hours: {})，暂停接收新任务", hours);
    else
      log().info("▶  进入运行时段 (active_hours: {})，不再因时段暂停", hours);
  }
  outside_hours_ = outside;

  const bool busy = busy_cpu();
  store::WorkerActivity& activity = core_.activity.fields();
  activity.busy_cpu = busy;
  activity.on_battery = battery;
  activity.outside_hours = outside ? settings.active_hours->text : std::optional<std::string>();
  const bool paused = paused_by_user();  // writes the activity file
  return busy || battery || outside || paused;
}

bool HoldBack::busy_cpu() {
  const store::Settings& settings = core_.settings;
  if (!settings.run_when_idle) {
    // Switched off by a reload while holding back: take tasks again, and say so.
    if (busy_) log().info("▶  已关闭空闲时运行，恢复接收新任务");
    busy_ = false;
    return false;
  }
  std::optional<double> others = idle_rule_.others_busy_percent();
  if (!others) return busy_;  // nothing new to judge by
  const bool busy = *others > settings.busy_cpu_percent;
  if (busy && !busy_)
    log().info("⏸  本机繁忙 (其他程序占用 CPU {:.0f}% > {:.0f}%)，暂停接收新任务",
               *others, settings.busy_cpu_percent);
  else if (!busy && busy_)
    log().info("▶  本机空闲 (其他程序占用 CPU {:.0f}%)，恢复接收新任务", *others);
  busy_ = busy;
  return busy;
}

void HoldBack::read_pause_wish() {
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

bool HoldBack::paused_by_user() {
  if (pause_wish_ && !pause_wish_->active(wall_seconds())) {
    log().info("▶  暂停已到期，恢复接收新任务");
    store::remove_pause_if(*pause_wish_);
    pause_wish_.reset();
  }
  store::WorkerActivity& activity = core_.activity.fields();
  activity.paused = pause_wish_.has_value();
  activity.paused_until = pause_wish_ ? pause_wish_->until : std::nullopt;
  core_.activity.write();
  return activity.paused;
}

}  // namespace zelvo::worker
