// The task poll and the handler of one pushed task.
#include <algorithm>
#include <cmath>
#include <optional>
#include <random>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async.h"
#include "executor/executor.h"
#include "store/files.h"
#include "worker/messages.h"
#include "worker/internal.h"

namespace zelvo::worker {

namespace asio = boost::asio;
using detail::id_text;
using detail::log;

namespace {

const PlatformError* platform_error(const std::exception& e) {
  return dynamic_cast<const PlatformError*>(&e);
}

// A refusal that sending the same result again cannot change.
bool refused_for_good(const std::exception& e) {
  const PlatformError* refused = platform_error(e);
  if (!refused) return false;
  const int status = refused->status();
  return status >= 400 && status < 500 && status != 401 && status != 403 && status != 408 && status != 429;
}

bool is_not_found(const std::exception& e) {
  const PlatformError* refused = platform_error(e);
  return refused && refused->status() == 404;
}

// An amount that may reach the totals: a finite number from 0 to MAX_TASK_EARNINGS.
std::optional<double> usable_earnings(const Json& value, double total) {
  if (!value.is_number()) return std::nullopt;
  const double earnings = value.get<double>();
  if (!(earnings >= 0 && earnings <= MAX_TASK_EARNINGS) || !std::isfinite(total + earnings))
    return std::nullopt;
  return earnings;
}

}  // namespace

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
      // Finished handlers are dropped whatever their outcome: each has logged its failure.
      std::erase_if(handlers_, [](const auto& h) { return h->done; });
      // Finished work goes out before new work comes in.
      co_await report_unsent();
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

bool ZelvoWorker::in_hand(const std::string& task) const {
  return unsent_.contains(task) ||
         std::ranges::any_of(handlers_, [&](const auto& h) { return !h->done && h->task == task; });
}

asio::awaitable<void> ZelvoWorker::poll_once() {
  http::Response answer = co_await api.assigned_tasks(node_id);
  // Any answer is a poll that reached the platform. Only the entries looked at below are
  // parsed, however long the list.
  const api::Assignments tasks =
      api::read_assigned_tasks(std::move(answer), [this] { reconnect_count_ = 0; });
  note_exchange_succeeded();
  const auto limit = static_cast<size_t>(
      std::clamp(settings.max_parallel_tasks, store::MIN_PARALLEL_TASKS, MAX_CONCURRENT_TASKS));
  if (!tasks.empty())
    log().info("📦 收到 {} 个推送任务！(已并行 {}/{})", tasks.size(), handlers_.size(), limit);

  auto ex = co_await asio::this_coro::executor;
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (!running || handlers_.size() >= limit) break;
    Json id = tasks.id(i);
    // Two handlers of one task could only waste the work or count it twice.
    std::string task = id_text(id);
    if (in_hand(task)) continue;
    auto handler = std::make_shared<Handler>();
    handler->task = std::move(task);
    asio::co_spawn(ex, handle_pushed_task(std::move(id)),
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
  auto failed = [&](const char* step, const StepFailure& f) {
    f.rethrow_if_cancelled();
    log().warn(msg::TASK_FAILED, id, step, detail::failure_cause(f.failure));
  };

  Attempt<api::Task> fetched = co_await attempt([&] { return api.task(task_id); });
  if (fetched.failure) co_return failed(msg::STEP_FETCH, fetched);
  const api::Task& task = *fetched.value;
  log().info("  类型: {} | 模型: {}", task.type ? text_form(*task.type) : "unknown", text_form(task.model));

  // A stop takes nothing new; a task not accepted is offered again later.
  if (!running || stop_requested_) {
    log().info(msg::NOT_ACCEPTED_STOPPING, id);
    co_return;
  }
  const store::NodeId node = node_id;
  Attempt<void> accepted = co_await attempt([&] { return api.accept_task(task_id, node); });
  if (accepted.failure) co_return failed(msg::STEP_ACCEPT, accepted);
  log().info("  ✅ 已接受任务 #{}", id);
  log().info("  ⏳ 执行中...");

  Attempt<executor::TaskResult> ran =
      co_await attempt([&] { return executor::execute_task(task, upstream, *pool_); });
  if (ran.failure) co_return failed(msg::STEP_EXECUTE, ran);

  // Kept on disk before it is sent, so that nothing that happens to the report, the
  // platform or this process loses the work.
  store::PendingReport result{task_id, node, ran.value->actual_cost, std::move(ran.value->result),
                              ran.value->duration_seconds};
  try {
    store::save_report(result);
  } catch (const std::exception& e) {
    log().warn(msg::OUTBOX_WRITE_FAILED, id, e.what());
  }
  co_await report(std::move(result));
}

asio::awaitable<bool> ZelvoWorker::report(store::PendingReport r) {
  const std::string id = id_text(r.task_id);
  Attempt<api::Receipt> sent = co_await attempt([&] {
    return api.complete_task(
        r.task_id,
        {.actual_cost = r.actual_cost, .result = r.result, .duration_seconds = r.duration_seconds});
  });
  sent.rethrow_if_cancelled();
  if (!sent.failure) {
    settle(r);
    const Json& earned = sent.value->earnings;
    // Only a finite number may reach the totals: they are written to the state file.
    if (std::optional<double> earnings = usable_earnings(earned, total_earned))
      count_task(id, *earnings, r.duration_seconds);
    else
      log().warn(msg::EARNINGS_INVALID, id, dump_line(earned, false));
    co_return true;
  }

  // The completion failed, or its answer was lost on the way: the platform's record of the
  // task says whether it took the result.
  const std::string cause = detail::failure_cause(sent.failure);
  Attempt<api::Task> looked = co_await attempt([&] { return api.task(r.task_id); });
  looked.rethrow_if_cancelled();
  if (!looked.failure) {
    const api::Task& record = *looked.value;
    const std::optional<Json>& owner = record.node_id;
    const bool ours = owner && text_form(*owner) == r.node.text();
    const bool completed = record.status == "completed";
    if (completed && ours) {
      settle(r);
      const double earnings = usable_earnings(record.paid, total_earned).value_or(0.0);
      log().warn(msg::SETTLED_BY_RECORD, id, cause, earnings);
      count_task(id, earnings, r.duration_seconds);
      co_return true;
    }
    if (completed || (owner && !owner->is_null() && !ours)) {
      settle(r);
      log().warn(msg::OTHER_NODE, id, owner ? text_form(*owner) : std::string("?"));
      co_return true;
    }
  } else if (failure_is(looked.failure, is_not_found)) {
    settle(r);
    log().warn(msg::TASK_GONE, id);
    co_return true;
  }
  if (failure_is(sent.failure, refused_for_good)) {
    settle(r);
    log().warn(msg::REPORT_REFUSED, id, cause);
    co_return true;
  }

  // Kept, and sent again after a pause that grows with the failures in a row.
  ++report_failures_;
  double seconds = std::min(std::pow(2.0, report_failures_ - 1), MAX_RECONNECT_BACKOFF) *
                   std::uniform_real_distribution<double>(0.8, 1.2)(rng_);
  report_due_ =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(timings_.backoff_unit * seconds);
  log().warn(msg::REPORT_RETRY, id, seconds, cause);
  unsent_.insert_or_assign(id, std::move(r));
  co_return false;
}

asio::awaitable<void> ZelvoWorker::report_unsent() {
  if (unsent_.empty() || std::chrono::steady_clock::now() < report_due_) co_return;
  std::vector<std::string> due;
  for (const auto& [id, r] : unsent_) due.push_back(id);
  for (const std::string& id : due) {
    auto it = unsent_.find(id);
    if (it == unsent_.end()) continue;
    store::PendingReport r = std::move(it->second);
    unsent_.erase(it);
    // One that fails again puts off the rest as well: the platform is likely still away.
    if (!co_await report(std::move(r))) co_return;
  }
}

void ZelvoWorker::settle(const store::PendingReport& r) {
  report_failures_ = 0;
  try {
    store::remove_report(r.task_id);
  } catch (const std::exception& e) {
    log().warn(msg::OUTBOX_REMOVE_FAILED, id_text(r.task_id), e.what());
  }
}

void ZelvoWorker::count_task(const std::string& id, double earnings, double duration_seconds) {
  // The count stops at the largest one a state file may hold, so the file always reloads.
  if (tasks_completed < store::MAX_TASK_COUNT) tasks_completed += 1;
  total_earned += earnings;

  log().info("  ✅ 任务 #{} 完成！", id);
  log().info("     ⏱ 耗时: {:.1f}s", duration_seconds);
  log().info("     💰 收益: ¥{:.4f}", earnings);
  log().info("     📊 累计: ¥{:.4f} ({}个任务)", total_earned, tasks_completed);
  keep_progress();
}

}  // namespace zelvo::worker
