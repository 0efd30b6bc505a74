#include "worker/tasks.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.h"
#include "executor/executor.h"
#include "executor/pool.h"
#include "store/files.h"
#include "worker/background.h"
#include "worker/connection.h"
#include "worker/hold_back.h"
#include "worker/internal.h"
#include "worker/messages.h"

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

// One task handler started by the poll.
struct TaskIntake::Handler {
  std::string task;  // the task's id text
  bool done = false;
  asio::cancellation_signal cancel;
};

TaskIntake::TaskIntake(detail::Core& core, Connection& connection, HoldBack& hold_back)
    : core_(core), connection_(connection), hold_back_(hold_back), rng_(std::random_device{}()) {}

TaskIntake::~TaskIntake() = default;

void TaskIntake::begin(const asio::any_io_executor& ex) {
  // Results that an earlier run finished but could not report go out before the first poll.
  std::vector<std::filesystem::path> damaged;
  unsent_.clear();
  for (store::PendingReport& r : store::load_reports(&damaged)) {
    std::string id = detail::id_text(r.task_id);
    unsent_.insert_or_assign(std::move(id), std::move(r));
  }
  for (const auto& path : damaged) log().warn(msg::OUTBOX_DAMAGED, path.string());
  if (!unsent_.empty()) log().info(msg::OUTBOX_PENDING, unsent_.size());
  report_failures_ = 0;
  report_due_ = {};

  // Sized for the most tasks the settings may allow, since a reload may raise the limit;
  // the handler limit keeps the computations at once within max_parallel_tasks.
  pool_ = std::make_unique<executor::ComputePool>(executor::pool_size(MAX_CONCURRENT_TASKS),
                                                  lower_compute_priority);
  wake_.emplace(ex);
}

void TaskIntake::end() {
  pool_.reset();
  wake_.reset();
}

void TaskIntake::cancel_handlers() {
  for (auto& h : handlers_)
    if (!h->done) h->cancel.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> TaskIntake::wait_for_handlers(std::chrono::steady_clock::time_point deadline) {
  auto running_handler = [this] {
    return std::ranges::any_of(handlers_, [](const auto& h) { return !h->done; });
  };
  while (running_handler() && std::chrono::steady_clock::now() < deadline) {
    wake_->expires_at(deadline);
    boost::system::error_code ec;
    co_await wake_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> TaskIntake::poll_loop() {
  hold_back_.start_measuring();
  co_await detail::pause(core_.timings.poll_first_pause);
  handlers_.clear();
  while (core_.running) {
    Attempt<void> polled = co_await attempt([this]() -> asio::awaitable<void> {
      if (!core_.progress.has_node()) {
        co_await detail::pause(core_.timings.poll_no_node_pause);
        co_return;
      }
      // Finished handlers are dropped whatever their outcome: each has logged its failure.
      std::erase_if(handlers_, [](const auto& h) { return h->done; });
      // Finished work goes out before new work comes in.
      co_await report_unsent();
      // Held back, the loop asks for no tasks at all: the heartbeat keeps the node online.
      if (!hold_back_.holds()) co_await poll_once();
      co_await detail::pause(core_.timings.poll_interval);
    });
    if (!polled.failure) continue;
    polled.rethrow_if_cancelled();
    connection_.exchange_failed();
    double seconds = connection_.next_backoff();
    log().warn("📡 任务轮询断开 (第{}次重连, {:.0f}s后): {}", connection_.reconnect_count(), seconds,
               detail::failure_cause(polled.failure));
    co_await connection_.back_off(seconds);
  }
}

bool TaskIntake::in_hand(const std::string& task) const {
  return unsent_.contains(task) ||
         std::ranges::any_of(handlers_, [&](const auto& h) { return !h->done && h->task == task; });
}

asio::awaitable<void> TaskIntake::poll_once() {
  http::Response answer = co_await core_.api.assigned_tasks(core_.progress.node_id);
  // Any answer is a poll that reached the platform. Only the entries looked at below are
  // parsed, however long the list.
  const api::Assignments tasks =
      api::read_assigned_tasks(std::move(answer), [this] { connection_.reached(); });
  connection_.exchange_succeeded();
  const auto limit = static_cast<size_t>(
      std::clamp(core_.settings.max_parallel_tasks, store::MIN_PARALLEL_TASKS, MAX_CONCURRENT_TASKS));
  if (!tasks.empty())
    log().info("📦 收到 {} 个推送任务！(已并行 {}/{})", tasks.size(), handlers_.size(), limit);

  auto ex = co_await asio::this_coro::executor;
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (!core_.running || handlers_.size() >= limit) break;
    Json id = tasks.id(i);
    // Two handlers of one task could only waste the work or count it twice.
    std::string task = id_text(id);
    if (in_hand(task)) continue;
    auto handler = std::make_shared<Handler>();
    handler->task = std::move(task);
    asio::co_spawn(ex, handle_pushed_task(std::move(id)),
                   asio::bind_cancellation_slot(handler->cancel.slot(), [this, handler](std::exception_ptr) {
                     handler->done = true;
                     if (wake_) wake_->cancel();
                   }));
    handlers_.push_back(std::move(handler));
  }
}

asio::awaitable<void> TaskIntake::handle_pushed_task(Json task_id) {
  const std::string id = id_text(task_id);
  log().info("🔧 处理推送任务 #{}...", id);
  auto failed = [&](const char* step, const StepFailure& f) {
    f.rethrow_if_cancelled();
    log().warn(msg::TASK_FAILED, id, step, detail::failure_cause(f.failure));
  };

  Attempt<api::Task> fetched = co_await attempt([&] { return core_.api.task(task_id); });
  if (fetched.failure) co_return failed(msg::STEP_FETCH, fetched);
  const api::Task& task = *fetched.value;
  log().info("  类型: {} | 模型: {}", task.type ? text_form(*task.type) : "unknown", text_form(task.model));

  // A stop takes nothing new; a task not accepted is offered again later.
  if (!core_.running || core_.stop_requested) {
    log().info(msg::NOT_ACCEPTED_STOPPING, id);
    co_return;
  }
  const store::NodeId node = core_.progress.node_id;
  Attempt<void> accepted = co_await attempt([&] { return core_.api.accept_task(task_id, node); });
  if (accepted.failure) co_return failed(msg::STEP_ACCEPT, accepted);
  log().info("  ✅ 已接受任务 #{}", id);
  log().info("  ⏳ 执行中...");

  Attempt<executor::TaskResult> ran =
      co_await attempt([&] { return executor::execute_task(task, core_.upstream, *pool_); });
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

asio::awaitable<bool> TaskIntake::report(store::PendingReport r) {
  const std::string id = id_text(r.task_id);
  Attempt<api::Receipt> sent = co_await attempt([&] {
    return core_.api.complete_task(
        r.task_id,
        {.actual_cost = r.actual_cost, .result = r.result, .duration_seconds = r.duration_seconds});
  });
  sent.rethrow_if_cancelled();
  if (!sent.failure) {
    settle(r);
    const Json& earned = sent.value->earnings;
    // Only a finite number may reach the totals: they are written to the state file.
    if (std::optional<double> earnings = usable_earnings(earned, core_.progress.total_earned))
      count_task(id, *earnings, r.duration_seconds);
    else
      log().warn(msg::EARNINGS_INVALID, id, dump_line(earned, false));
    co_return true;
  }

  // The completion failed, or its answer was lost on the way: the platform's record of the
  // task says whether it took the result.
  const std::string cause = detail::failure_cause(sent.failure);
  Attempt<api::Task> looked = co_await attempt([&] { return core_.api.task(r.task_id); });
  looked.rethrow_if_cancelled();
  if (!looked.failure) {
    const api::Task& record = *looked.value;
    const std::optional<Json>& owner = record.node_id;
    const bool ours = owner && text_form(*owner) == r.node.text();
    const bool completed = record.status == "completed";
    if (completed && ours) {
      settle(r);
      const double earnings = usable_earnings(record.paid, core_.progress.total_earned).value_or(0.0);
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
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(core_.timings.backoff_unit * seconds);
  log().warn(msg::REPORT_RETRY, id, seconds, cause);
  unsent_.insert_or_assign(id, std::move(r));
  co_return false;
}

asio::awaitable<void> TaskIntake::report_unsent() {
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

void TaskIntake::settle(const store::PendingReport& r) {
  report_failures_ = 0;
  try {
    store::remove_report(r.task_id);
  } catch (const std::exception& e) {
    log().warn(msg::OUTBOX_REMOVE_FAILED, id_text(r.task_id), e.what());
  }
}

void TaskIntake::count_task(const std::string& id, double earnings, double duration_seconds) {
  ProgressRecord& progress = core_.progress;
  // The count stops at the largest one a state file may hold, so the file always reloads.
  if (progress.tasks_completed < store::MAX_TASK_COUNT) progress.tasks_completed += 1;
  progress.total_earned += earnings;

  log().info("  ✅ 任务 #{} 完成！", id);
  log().info("     ⏱ 耗时: {:.1f}s", duration_seconds);
  log().info("     💰 收益: ¥{:.4f}", earnings);
  log().info("     📊 累计: ¥{:.4f} ({}个任务)", progress.total_earned, progress.tasks_completed);
  progress.keep();
}

}  // namespace zelvo::worker
