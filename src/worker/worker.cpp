#include "worker/worker.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "base/version.h"
#include "device/device.h"
#include "device/hwid.h"
#include "store/files.h"
#include "worker/internal.h"
#include "worker/messages.h"

namespace zelvo::worker {

namespace asio = boost::asio;
using detail::log;

namespace detail {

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

struct Machine {
  device::DeviceInfo info;
  std::string hwid;
};

// The hardware probes and the hardware id, on a thread of their own: their tools may take
// many seconds to answer or time out, and the event loop keeps turning meanwhile. A
// cancelled caller resumes at once; the thread then finishes unobserved and its answer is
// dropped without touching the event loop, which may be gone by then.
asio::awaitable<Machine> examine_machine() {
  auto initiate = [](auto handler) {
    using Handler = decltype(handler);
    struct Pending {
      std::mutex mutex;
      std::optional<Handler> handler;
      std::optional<asio::executor_work_guard<asio::any_io_executor>> guard;
      // The handler, taken once: by whichever of the answer and the cancellation comes first.
      std::optional<Handler> take() {
        std::lock_guard lock(mutex);
        std::optional<Handler> h = std::move(handler);
        handler.reset();
        return h;
      }
    };
    auto pending = std::make_shared<Pending>();
    const asio::any_io_executor ex = asio::get_associated_executor(handler);
    pending->guard.emplace(asio::make_work_guard(ex));
    auto slot = asio::get_associated_cancellation_slot(handler);
    pending->handler.emplace(std::move(handler));
    auto deliver = [pending, ex](std::exception_ptr failure, Machine machine) {
      std::optional<Handler> h = pending->take();
      if (!h) return;
      asio::post(ex, [h = std::move(*h), failure, machine = std::move(machine)]() mutable {
        std::move(h)(failure, std::move(machine));
      });
      std::lock_guard lock(pending->mutex);
      pending->guard.reset();
    };
    if (slot.is_connected())
      slot.assign([deliver](asio::cancellation_type) {
        deliver(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)), {});
      });
    std::thread([deliver] {
      try {
        Machine m;
        m.info = device::detect_device();
        m.hwid = device::get_device_hwid();
        deliver(nullptr, std::move(m));
      } catch (...) {
        deliver(std::current_exception(), {});
      }
    }).detach();
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Machine)>(
      std::move(initiate), asio::use_awaitable);
}

}  // namespace

// Halves are decided by the exact binary value; ram_mb * 10 / 1024 is exact for any real
// memory size, and nearbyint rounds halves to even in the default rounding mode.
double registration_ram_gb(long long ram_mb) {
  double tenths = static_cast<double>(ram_mb) * 10.0 / 1024.0;
  return std::nearbyint(tenths) / 10.0;
}

ZelvoWorker::ZelvoWorker(std::string base_url_, std::string token, store::Upstream upstream_, Timings timings)
    : api(base_url_, std::move(token), timings.request_timeout),
      base_url(std::move(base_url_)),
      upstream(std::move(upstream_)),
      timings_(timings),
      rng_(std::random_device{}()) {}

ZelvoWorker::~ZelvoWorker() = default;

bool ZelvoWorker::has_node() const {
  return !node_id.empty();
}

double ZelvoWorker::next_backoff() {
  ++reconnect_count_;
  double base = std::min(std::pow(2.0, reconnect_count_ - 1), MAX_RECONNECT_BACKOFF);
  return base * std::uniform_real_distribution<double>(0.8, 1.2)(rng_);
}

void ZelvoWorker::keep_progress() {
  try {
    save_progress();
    state_write_failed_ = false;
  } catch (const std::exception& e) {
    // One line per run of failures; the next change writes the whole state again.
    if (!state_write_failed_) log().error(msg::STATE_WRITE_FAILED, store::STATE_FILE.string(), e.what());
    state_write_failed_ = true;
  }
}

void ZelvoWorker::save_progress() {
  store::save_progress({node_id, local_iso_now(), tasks_completed, total_earned});
}

void ZelvoWorker::note_activity() {
  if (activity_written_ == activity_) return;
  try {
    store::save_activity(activity_);
    activity_written_ = activity_;
  } catch (const std::exception& e) {
    log().debug(msg::ACTIVITY_WRITE_FAILED, store::ACTIVITY_FILE.string(), e.what());
  }
}

void ZelvoWorker::stop() {
  running = false;
  log().info("正在停止 Worker...");
  end_loops();
}

void ZelvoWorker::reload_settings() {
  try {
    settings = store::load_settings();
  } catch (const std::exception& e) {
    log().error(msg::SETTINGS_KEPT, e.what());
    read_pause_wish();
    return;
  }
  log().info(msg::SETTINGS_RELOADED, store::SETTINGS_FILE.string());
  read_pause_wish();
  activity_.reloaded = wall_seconds();
  note_activity();
}

void ZelvoWorker::end_loops() {
  stop_requested_ = true;
  if (stop_timer_) stop_timer_->cancel();
}

void ZelvoWorker::cancel_handlers() {
  for (auto& h : handlers_)
    if (!h->done) h->cancel.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> ZelvoWorker::wait_for_stop() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  stop_timer_ = &timer;
  boost::system::error_code ec;
  // Ends when stop() cancels the timer, or when the loops have ended on their own.
  if (!stop_requested_) co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  stop_timer_ = nullptr;
}

asio::awaitable<void> ZelvoWorker::wait_for_handlers(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  handlers_timer_ = &timer;
  auto running_handler = [this] {
    return std::ranges::any_of(handlers_, [](const auto& h) { return !h->done; });
  };
  while (running_handler() && std::chrono::steady_clock::now() < deadline) {
    timer.expires_at(deadline);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  handlers_timer_ = nullptr;
}

asio::awaitable<void> ZelvoWorker::run_loops() {
  // A request cut short by stop() may fail in a form of its client's own; attempt() tells
  // that apart from a failed restore or registration.
  Attempt<void> ready = co_await attempt([this] { return restore_or_register(); });
  ready.rethrow_if_cancelled();
  if (ready.failure) std::rethrow_exception(ready.failure);
  if (on_ready) on_ready();

  auto ex = co_await asio::this_coro::executor;
  auto [order, e1, e2, e3, e4] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, heartbeat_loop(), asio::deferred),
          asio::co_spawn(ex, task_poll_loop(), asio::deferred),
          asio::co_spawn(ex, status_report_loop(), asio::deferred),
          asio::co_spawn(ex, watchdog_loop(), asio::deferred))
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
  running = true;
  start_time = wall_seconds();
  reconnect_count_ = 0;
  refusals_ = 0;
  outage_since_.reset();
  stop_requested_ = false;

  try {
    store::Progress progress = store::load_progress();
    node_id = std::move(progress.node_id);
    // A stored id goes into request paths; one that the platform could not have issued
    // (a damaged or planted file) is not used.
    if (has_node() && !node_id.usable()) {
      log().warn(msg::STORED_NODE_INVALID, take_code_points(dump_line(node_id.json(), false), 40));
      node_id = {};
    }
    tasks_completed = progress.tasks_completed;
    total_earned = restored_earned = progress.total_earned;
  } catch (...) {
    api.close();
    running = false;
    throw;
  }

  activity_ = {};
  activity_.pid = ::getpid();
  activity_.started = start_time;
  activity_.version = ZELVO_VERSION;
  activity_.tasks_at_start = tasks_completed;
  activity_.earned_at_start = total_earned;
  activity_written_.reset();
  note_activity();

  log().info(RULE);
  log().info("  ZELVO Worker v" ZELVO_VERSION " 启动");
  log().info("  服务器: {}", base_url);
  if (tasks_completed != 0) log().info("  历史: {}任务, ¥{:.4f}", tasks_completed, total_earned);
  log().info(RULE);
  pause_wish_.reset();
  read_pause_wish();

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
  auto ex = co_await asio::this_coro::executor;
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
  else if (cancelled || (body && !stop_requested_))
    log().info("Worker 协程被取消");

  // Tasks in hand finish and report within the grace, unless start() itself was cancelled;
  // what is left then is cancelled and waited for, so that nothing runs on once start() has
  // returned. A cancelled computation stops at its next look at its stop flag.
  if (!cancelled) co_await wait_for_handlers(std::chrono::steady_clock::now() + timings_.stop_grace);
  cancel_handlers();
  co_await wait_for_handlers(std::chrono::steady_clock::time_point::max());
  api.close();
  running = false;
  pool_.reset();
  store::remove_activity();
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> ZelvoWorker::restore_or_register() {
  if (has_node()) {
    log().info("  已有节点ID: {}，尝试恢复...", node_id.text());
    Attempt<api::NodeRecord> fetched = co_await attempt([&] { return api.node_status(node_id); });
    fetched.rethrow_if_cancelled();
    if (!fetched.failure) {
      node_info = fetched.value->whole;
      const Json& status = fetched.value->status;
      log().info("  节点恢复成功！状态: {}", text_form(status));
      if (status != "online" && status != "running") {
        log().warn("  节点状态异常({})，重新注册", text_form(status));
        node_id = {};
      }
    } else {
      log().warn("  节点恢复失败，重新注册");
      node_id = {};
    }
  }
  if (!has_node()) co_await register_device();
}

asio::awaitable<void> ZelvoWorker::register_device() {
  log().info("  检测本机硬件...");
  Machine machine = co_await examine_machine();
  const device::DeviceInfo& info = machine.info;
  log().info("  CPU: {} ({}核)", info.cpu_model, info.cpu_cores);
  log().info("  GPU: {}", info.gpu_model);
  log().info("  内存: {}GB", info.ram_mb / 1024);
  log().info("  注册节点到平台...");

  const std::string& hwid = machine.hwid;
  if (!hwid.empty()) log().info("  硬件ID: {}...", take_code_points(hwid, 20));

  Json body{{"gpu_name", take_code_points(info.gpu_model, 100)},
            {"cpu_cores", info.cpu_cores},
            {"ram_gb", registration_ram_gb(info.ram_mb)},
            {"os_info", take_code_points(info.os_info, 200)},
            {"device_type", info.device_type},
            {"network_type", info.network_type},
            {"device_hwid", hwid}};
  api::Registration reply = co_await api.register_node(std::move(body));
  node_id = std::move(reply.node_id);

  log().info("  验证节点 #{}...", node_id.text());
  co_await api.verify_node(node_id, std::move(reply.verify_code));

  save_progress();
  node_info = Json{{"id", node_id.json()}, {"gpu_name", info.gpu_model}};
  consecutive_errors = 0;
  log().info("  ✅ 节点 #{} 注册成功！指纹: {}...", node_id.text(),
             take_code_points(text_form(reply.fingerprint), 16));
}

}  // namespace zelvo::worker
