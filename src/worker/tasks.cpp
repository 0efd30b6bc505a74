// The task poll and the handler of one pushed task.
#include <algorithm>
#include <cmath>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async.h"
#include "executor/executor.h"
#include "store/files.h"
#include "worker/internal.h"

namespace zelvo::worker {

namespace asio = boost::asio;
using detail::id_text;
using detail::log;

bool ZelvoWorker::hold_back() {
  const bool battery = !settings.run_on_battery && on_battery(power_supply_root);
  if (battery != on_battery_)
    log().info(battery ? "⏸  本机使用电池供电 (run_on_battery: false)，暂停接收新任务"
                       : "▶  本机已接通电源 (run_on_battery: false)，不再因电池暂停");
  on_battery_ = battery;

  const bool outside = settings.active_hours && !settings.active_hours->contains(minute_of_day());
  if (outside != outside_hours_) {
    const std::string hours = settings.active_hours ? settings.active_hours->text : std::string("-");
    if (outside)
      log().info("⏸  不在运行时段内 (active_hours: {})，暂停接收新任务", hours);
    else
      log().info("▶  进入运行时段 (active_hours: {})，不再因时段暂停", hours);
  }
  outside_hours_ = outside;

  const bool busy = busy_cpu();
  activity_.busy_cpu = busy;
  activity_.on_battery = battery;
  activity_.outside_hours = outside ? settings.active_hours->text : std::optional<std::string>();
  const bool paused = paused_by_user();  // writes the activity file
  return busy || battery || outside || paused;
}

bool ZelvoWorker::busy_cpu() {
  if (!settings.run_when_idle) {
    // Switched off by a reload while holding back: take tasks again, and say so.
    if (holding_back_) log().info("▶  已关闭空闲时运行，恢复接收新任务");
    holding_back_ = false;
    return false;
  }
  std::optional<double> others = idle_rule.others_busy_percent();
  if (!others) return holding_back_;  // nothing new to judge by
  const bool busy = *others > settings.busy_cpu_percent;
  if (busy && !holding_back_)
    log().info("⏸  本机繁忙 (其他程序占用 CPU {:.0f}% > {:.0f}%)，暂停接收新任务",
               *others, settings.busy_cpu_percent);
  else if (!busy && holding_back_)
    log().info("▶  本机空闲 (其他程序占用 CPU {:.0f}%)，恢复接收新任务", *others);
  holding_back_ = busy;
  return busy;
}

asio::awaitable<void> ZelvoWorker::task_poll_loop() {
  if (settings.run_when_idle) idle_rule.others_busy_percent();  // the first sample to measure from
  co_await detail::pause(timings_.poll_first_pause);
  handlers_.clear();
  while (running) {
    Attempt<void> polled = co_await attempt([this]() -> asio::awaitable<void> {
      if (!has_node()) {
        co_await detail::pause(timings_.poll_no_node_pause);
        co_return;
      }
      // Finished handlers are dropped whatever their outcome: a failed task is not reported.
      std::erase_if(handlers_, [](const auto& h) { return h->done; });
      // Held back, the loop asks for no tasks at all: the heartbeat keeps the node online.
      if (!hold_back()) co_await poll_once();
      co_await detail::pause(timings_.poll_interval);
    });
    if (!polled.failure) continue;
    polled.rethrow_if_cancelled();
    note_exchange_failed();
    double seconds = next_backoff();
    log().warn("📡 任务轮询断开 (第{}次重连, {:.0f}s后): {}", reconnect_count_, seconds,
               detail::failure_cause(polled.failure));
    co_await detail::pause(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timings_.backoff_unit * seconds));
  }
}

asio::awaitable<void> ZelvoWorker::poll_once() {
  Json reply = co_await api.assigned_tasks(node_id);
  // Any answer is a poll that reached the platform.
  reconnect_count_ = 0;
  if (!reply.is_object()) throw MalformedResponseError("the assigned-task answer is not a JSON object");
  Json tasks = first_present(reply, {"tasks"}, Json::array());
  if (!tasks.is_array()) throw MalformedResponseError("the assigned tasks are not a list");
  note_exchange_succeeded();
  const auto limit = static_cast<size_t>(std::clamp(settings.max_parallel_tasks, 1, MAX_CONCURRENT_TASKS));
  if (!tasks.empty())
    log().info("📦 收到 {} 个推送任务！(已并行 {}/{})", tasks.size(), handlers_.size(), limit);

  auto ex = co_await asio::this_coro::executor;
  for (const Json& entry : tasks) {
    if (!running || handlers_.size() >= limit) break;
    const Json* id = member(entry, "id");
    if (!id) throw MalformedResponseError("an assigned task has no id");
    auto handler = std::make_shared<Handler>();
    asio::co_spawn(ex, handle_pushed_task(*id),
                   asio::bind_cancellation_slot(handler->cancel.slot(), [this, handler](std::exception_ptr) {
                     handler->done = true;
                     if (handlers_timer_) handlers_timer_->cancel();
                   }));
    handlers_.push_back(std::move(handler));
  }
}

asio::awaitable<void> ZelvoWorker::handle_pushed_task(Json task_id) {
  const std::string id = id_text(task_id);
  log().info("🔧 处理推送任务 #{}...", id);
  Json task = co_await api.task(task_id);
  log().info("  类型: {} | 模型: {}", text_form(first_present(task, {"type"}, "unknown")),
             text_form(first_present(task, {"model"}, "")));

  co_await api.accept_task(task_id, node_id);
  log().info("  ✅ 已接受任务 #{}", id);
  log().info("  ⏳ 执行中...");

  executor::TaskResult result = co_await executor::execute_task(task, upstream, *pool_);

  Json reply = co_await api.complete_task(task_id, result.actual_cost, std::move(result.result),
                                          result.duration_seconds);
  Json earned = first_present(reply, {"earnings"}, 0);
  // Only a finite number may reach the totals: they are written to the state file.
  if (!earned.is_number()) throw MalformedResponseError("earnings is not a number");
  double earnings = earned.get<double>();
  if (!(earnings >= 0 && earnings <= MAX_TASK_EARNINGS) || !std::isfinite(total_earned + earnings)) {
    log().warn("  ⚠️ 任务 #{} 的收益无效，不计入: {}", id, dump_line(earned, false));
    throw MalformedResponseError("earnings is out of range");
  }
  // The count stops at the largest one a state file may hold, so the file always reloads.
  if (tasks_completed < store::MAX_TASK_COUNT) tasks_completed += 1;
  total_earned += earnings;

  log().info("  ✅ 任务 #{} 完成！", id);
  log().info("     ⏱ 耗时: {:.1f}s", result.duration_seconds);
  log().info("     💰 收益: ¥{:.4f}", earnings);
  log().info("     📊 累计: ¥{:.4f} ({}个任务)", total_earned, tasks_completed);
  keep_progress();
}

}  // namespace zelvo::worker
