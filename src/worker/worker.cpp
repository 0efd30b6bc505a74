#include "worker/worker.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/version.h"
#include "worker/connection.h"
#include "worker/hold_back.h"
#include "worker/internal.h"
#include "worker/messages.h"
#include "worker/registration.h"
#include "worker/tasks.h"

namespace zelvo::worker {

namespace asio = boost::asio;
using detail::log;

namespace detail {

Core::Core(std::string base_url_, std::string token, const Options& options)
    : api(base_url_, std::move(token), options.timings.request_timeout),
      base_url(std::move(base_url_)),
      timings(options.timings),
      upstream(options.upstream),
      settings(options.settings) {}

spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger = get_logger("zelvo.worker");
  return *logger;
}

std::string failure_cause(const std::exception_ptr& failure) {
  return error_text(failure);
}

asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace detail

namespace {

const char* const RULE = "==================================================";

}  // namespace

ZelvoWorker::ZelvoWorker(std::string base_url, std::string token, Options options)
    : core_(std::make_unique<detail::Core>(std::move(base_url), std::move(token), options)),
      connection_(std::make_unique<Connection>(*core_)),
      hold_back_(std::make_unique<HoldBack>(*core_, std::move(options.idle_rule),
                                            std::move(options.power_supply_root),
                                            std::move(options.minute_of_day))),
      registration_(std::make_unique<Registration>(*core_, *connection_)),
      intake_(std::make_unique<TaskIntake>(*core_, *connection_, *hold_back_)),
      on_ready_(std::move(options.on_ready)) {
  core_->end_loops = [this] { end_loops(); };
}

ZelvoWorker::~ZelvoWorker() = default;

bool ZelvoWorker::running() const {
  return core_->running;
}
const ApiClient& ZelvoWorker::api() const {
  return core_->api;
}
const store::NodeId& ZelvoWorker::node_id() const {
  return core_->progress.node_id;
}
const api::NodeRecord& ZelvoWorker::node_info() const {
  return registration_->node_info();
}
long long ZelvoWorker::tasks_completed() const {
  return core_->progress.tasks_completed;
}
double ZelvoWorker::total_earned() const {
  return core_->progress.total_earned;
}
int ZelvoWorker::heartbeat_failures() const {
  return connection_->heartbeat_failures();
}
int ZelvoWorker::reconnect_count() const {
  return connection_->reconnect_count();
}

void ZelvoWorker::stop() {
  core_->running = false;
  log().info("正在停止 Worker...");
  end_loops();
}

void ZelvoWorker::reload_settings() {
  try {
    core_->settings = store::load_settings();
  } catch (const std::exception& e) {
    log().error(msg::SETTINGS_KEPT, e.what());
    hold_back_->read_pause_wish();
    return;
  }
  log().info(msg::SETTINGS_RELOADED, store::SETTINGS_FILE.string());
  hold_back_->read_pause_wish();
  core_->activity.fields().reloaded = wall_seconds();
  core_->activity.write();
}

void ZelvoWorker::end_loops() {
  core_->stop_requested = true;
  if (stop_timer_) stop_timer_->cancel();
}

asio::awaitable<void> ZelvoWorker::wait_for_stop() {
  boost::system::error_code ec;
  // Ends when stop() cancels the timer, or when the loops have ended on their own.
  if (!core_->stop_requested) co_await stop_timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> ZelvoWorker::run_loops() {
  // A request cut short by stop() may fail in a form of its client's own; attempt() tells
  // that apart from a failed restore or registration.
  Attempt<void> ready = co_await attempt([this] { return registration_->restore_or_register(); });
  ready.rethrow_if_cancelled();
  if (ready.failure) std::rethrow_exception(ready.failure);
  if (on_ready_) on_ready_();

  auto ex = co_await asio::this_coro::executor;
  auto [order, e1, e2, e3, e4] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, connection_->heartbeat_loop(), asio::deferred),
          asio::co_spawn(ex, intake_->poll_loop(), asio::deferred),
          asio::co_spawn(ex, status_report_loop(), asio::deferred),
          asio::co_spawn(ex, registration_->watchdog_loop(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  (void)order;
  // A loop that fails takes the others down with it; its failure wins over their cancellation.
  std::exception_ptr cancellation;
  for (const auto& e : {e1, e2, e3, e4}) {
    if (e && !is_cancellation(e)) std::rethrow_exception(e);
    if (e) cancellation = e;
  }
  if (cancellation) std::rethrow_exception(cancellation);
}

asio::awaitable<void> ZelvoWorker::start() {
  detail::Core& core = *core_;
  core.running = true;
  core.start_time = wall_seconds();
  core.stop_requested = false;
  connection_->begin();
  try {
    core.progress.load();
  } catch (...) {
    core.api.close();
    core.running = false;
    throw;
  }
  const ProgressRecord& progress = core.progress;
  core.activity.begin(core.start_time, progress.tasks_completed, progress.total_earned);

  log().info(RULE);
  log().info("  ZELVO Worker v" ZELVO_VERSION " 启动");
  log().info("  服务器: {}", core.base_url);
  if (progress.tasks_completed != 0)
    log().info("  历史: {}任务, ¥{:.4f}", progress.tasks_completed, progress.total_earned);
  log().info(RULE);
  hold_back_->begin();

  auto ex = co_await asio::this_coro::executor;
  intake_->begin(ex);
  stop_timer_.emplace(ex, asio::steady_timer::time_point::max());
  // The run's timers and computing threads end with it, also when the event loop destroys
  // this frame unfinished: a timer must not outlive its loop.
  struct RunEnd {
    ZelvoWorker& w;
    ~RunEnd() {
      w.stop_timer_.reset();
      w.intake_->end();
    }
  } run_end{*this};
  // The loops (and a registration under way) end as soon as stop() is called: the race
  // below cancels whichever of the two is still running when the other ends.
  auto [order, body, ignored] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, run_loops(), asio::deferred),
                                                       asio::co_spawn(ex, wait_for_stop(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)ignored;

  // The cleanup below waits on timers, also after start() itself was cancelled.
  co_await asio::this_coro::throw_if_cancelled(false);
  const bool cancelled =
      (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  std::exception_ptr failure = body && !is_cancellation(body) ? body : nullptr;
  if (failure)
    log().error("Worker 异常: {}", error_text(failure));
  else if (cancelled || (body && !core.stop_requested))
    log().info("Worker 协程被取消");

  // Tasks in hand finish and report within the grace, unless start() itself was cancelled;
  // what is left then is cancelled and waited for, so that nothing runs on once start() has
  // returned. A cancelled computation stops at its next look at its stop flag.
  if (!cancelled)
    co_await intake_->wait_for_handlers(std::chrono::steady_clock::now() + core.timings.stop_grace);
  intake_->cancel_handlers();
  co_await intake_->wait_for_handlers(std::chrono::steady_clock::time_point::max());
  core.api.close();
  core.running = false;
  core.activity.end();
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> ZelvoWorker::status_report_loop() {
  const detail::Core& core = *core_;
  while (core.running) {
    co_await detail::pause(core.timings.status_report_interval);
    const ProgressRecord& progress = core.progress;
    if (progress.tasks_completed <= 0) continue;
    long long uptime = static_cast<long long>(wall_seconds() - core.start_time);
    // The rate of this run: what it earned, not the history restored at start.
    double earned = progress.total_earned - progress.restored_earned;
    double hourly = uptime > 0 ? earned / (static_cast<double>(uptime) / 3600.0) : 0.0;
    log().info("📊 运行报告 | 上线 {}分钟 | 任务: {}个 | 收益: ¥{:.4f} | 时均: ¥{:.4f}/h", uptime / 60,
               progress.tasks_completed, progress.total_earned, hourly);
  }
}

}  // namespace zelvo::worker
