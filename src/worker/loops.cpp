// The heartbeat, the watchdog and the status report.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <charconv>
#include <optional>
#include <string>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "base/async.h"
#include "base/clock.h"
#include "base/process.h"
#include "base/text.h"
#include "device/metrics.h"
#include "worker/internal.h"

namespace zelvo::worker {

namespace asio = boost::asio;
using detail::log;

namespace {

// System-wide CPU utilisation in percent over `interval`, one decimal. The event loop
// keeps turning while the interval passes.
asio::awaitable<double> cpu_load(std::chrono::milliseconds interval) {
  const device::metrics::CpuTimes before = device::metrics::read_cpu_times();
  co_await detail::pause(interval);
  const device::metrics::CpuTimes after = device::metrics::read_cpu_times();
  double total = after.total - before.total;
  if (total <= 0) co_return 0.0;
  double busy = 100.0 * (1.0 - (after.idle - before.idle) / total);
  co_return std::round(std::clamp(busy, 0.0, 100.0) * 10.0) / 10.0;
}

// The first line of nvidia-smi's answer as a number; nullopt for anything else.
std::optional<double> read_gpu_load(const std::string& output) {
  if (output.empty() || !is_valid_utf8(output)) return std::nullopt;
  std::string text = trim(output);
  std::string line = trim(text.substr(0, text.find_first_of("\r\n")));
  std::string_view digits = line;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

// The GPU load as sent: the reading as a floating-point number, or the integer 0 when
// there is none.
asio::awaitable<Json> gpu_load(std::chrono::milliseconds limit) {
  std::vector<std::string> argv;
  argv.push_back("nvidia-smi");
  argv.push_back("--query-gpu=utilization.gpu");
  argv.push_back("--format=csv,noheader,nounits");
  Attempt<ToolRun> run = co_await attempt([&] { return run_tool_async(std::move(argv), limit); });
  run.rethrow_if_cancelled();
  if (run.failure || !run.value->finished()) co_return Json(0);
  std::optional<double> value = read_gpu_load(run.value->output);
  co_return value ? Json(*value) : Json(0);
}

// Whether the platform refused this node or token.
bool is_refusal(const std::exception& e) {
  const auto* refused = dynamic_cast<const PlatformError*>(&e);
  return refused && (refused->status() == 401 || refused->status() == 403);
}

// How long the connection was lost, for the line that says it is back: "45秒", "3分05秒",
// "2小时07分".
std::string lost_for(std::chrono::steady_clock::duration d) {
  const long long s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 60) return fmt::format("{}秒", s);
  if (s < 3600) return fmt::format("{}分{:02}秒", s / 60, s % 60);
  return fmt::format("{}小时{:02}分", s / 3600, s % 3600 / 60);
}

}  // namespace

void ZelvoWorker::note_exchange_failed() {
  if (outage_since_) return;
  outage_since_ = std::chrono::steady_clock::now();
  activity_.reconnecting_since = wall_seconds();
  note_activity();
}

void ZelvoWorker::note_exchange_succeeded() {
  if (!outage_since_) return;
  log().info("🔗 平台连接已恢复 (中断 {})", lost_for(std::chrono::steady_clock::now() - *outage_since_));
  outage_since_.reset();
  activity_.reconnecting_since.reset();
  note_activity();
}

asio::awaitable<void> ZelvoWorker::send_heartbeat() {
  // The node the beat began for, even if a re-registration replaces it meanwhile.
  store::NodeId node = node_id;
  double cpu = co_await cpu_load(timings_.cpu_sample);
  Json gpu = co_await gpu_load(timings_.gpu_query_limit);
  co_await api.heartbeat(node, std::move(gpu), cpu);
}

asio::awaitable<void> ZelvoWorker::heartbeat_loop() {
  while (running) {
    co_await detail::pause(timings_.heartbeat_interval);
    if (!has_node()) continue;

    Attempt<void> sent = co_await attempt([this] { return send_heartbeat(); });
    if (!sent.failure) {
      const double now = wall_seconds();
      // Written at most once per record interval, and at once after an outage or when the
      // wall clock went back.
      if (outage_since_ || !activity_.last_heartbeat || now < *activity_.last_heartbeat ||
          now - *activity_.last_heartbeat >=
              std::chrono::duration<double>(timings_.heartbeat_record_interval).count())
        activity_.last_heartbeat = now;
      note_exchange_succeeded();
      note_activity();
      consecutive_errors = 0;
      refusals_ = 0;
      reconnect_count_ = 0;
      long long minutes = static_cast<long long>(wall_seconds() - start_time) / 60;
      log().debug("💓 心跳 #{} OK (上线 {}分钟)", node_id.text(), minutes);
      continue;
    }
    sent.rethrow_if_cancelled();

    // An outage, however long, is waited out: the count stops at the limit. Only the
    // platform refusing this node or token, ten times in a row, ends the worker.
    note_exchange_failed();
    consecutive_errors = std::min(consecutive_errors + 1, MAX_CONSECUTIVE_ERRORS);
    refusals_ = failure_is(sent.failure, is_refusal) ? refusals_ + 1 : 0;
    if (failure_is(sent.failure, is_connection_failure)) {
      double seconds = next_backoff();
      log().warn("📡 心跳连接断开 (第{}次重连, {:.0f}s后): {}", reconnect_count_, seconds,
                 detail::failure_cause(sent.failure));
      co_await detail::pause(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timings_.backoff_unit * seconds));
    } else {
      log().warn("⚠️  心跳异常 ({}/{}): {}", consecutive_errors, MAX_CONSECUTIVE_ERRORS,
                 detail::failure_cause(sent.failure));
    }
    if (refusals_ >= MAX_CONSECUTIVE_ERRORS) {
      log().error("❌ 心跳连续失败，Worker停止");
      running = false;
      end_loops();
      co_return;
    }
  }
}

asio::awaitable<void> ZelvoWorker::watchdog_loop() {
  co_await detail::pause(timings_.watchdog_interval);
  while (running) {
    if (!has_node()) {
      // A re-registration that failed is tried again, as quietly as the first.
      Attempt<void> registered = co_await attempt([this] { return register_device(); });
      registered.rethrow_if_cancelled();
      co_await detail::pause(timings_.watchdog_interval);
      continue;
    }
    Attempt<void> checked = co_await attempt([&]() -> asio::awaitable<void> {
      const Json status = (co_await api.node_status(node_id)).status;
      if (status == "deregistered" || status == "banned" || status == "error") {
        log().warn("🐕 看门狗: 节点状态异常({})，自动重注册...", text_form(status));
        node_id = {};
        co_await register_device();
      }
    });
    // Failures are dropped without a word; a cancellation ends the loop.
    checked.rethrow_if_cancelled();
    co_await detail::pause(timings_.watchdog_interval);
  }
}

asio::awaitable<void> ZelvoWorker::status_report_loop() {
  while (running) {
    co_await detail::pause(timings_.status_report_interval);
    if (tasks_completed <= 0) continue;
    long long uptime = static_cast<long long>(wall_seconds() - start_time);
    // The rate of this run: what it earned, not the history restored at start.
    double earned = total_earned - restored_earned;
    double hourly = uptime > 0 ? earned / (static_cast<double>(uptime) / 3600.0) : 0.0;
    log().info("📊 运行报告 | 上线 {}分钟 | 任务: {}个 | 收益: ¥{:.4f} | 时均: ¥{:.4f}/h", uptime / 60,
               tasks_completed, total_earned, hourly);
  }
}

}  // namespace zelvo::worker
