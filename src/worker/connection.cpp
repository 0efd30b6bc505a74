#include "worker/connection.h"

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
#include "worker/worker.h"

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

Connection::Connection(detail::Core& core) : core_(core), rng_(std::random_device{}()) {}

void Connection::begin() {
  reconnects_ = 0;
  refusals_ = 0;
  outage_since_.reset();
}

double Connection::next_backoff() {
  ++reconnects_;
  double base = std::min(std::pow(2.0, reconnects_ - 1), MAX_RECONNECT_BACKOFF);
  return base * std::uniform_real_distribution<double>(0.8, 1.2)(rng_);
}

asio::awaitable<void> Connection::back_off(double seconds) const {
  return detail::pause(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(core_.timings.backoff_unit * seconds));
}

void Connection::exchange_failed() {
  if (outage_since_) return;
  outage_since_ = std::chrono::steady_clock::now();
  core_.activity.fields().reconnecting_since = wall_seconds();
  core_.activity.write();
}

void Connection::exchange_succeeded() {
  if (!outage_since_) return;
  log().info("🔗 平台连接已恢复 (中断 {})", lost_for(std::chrono::steady_clock::now() - *outage_since_));
  outage_since_.reset();
  core_.activity.fields().reconnecting_since.reset();
  core_.activity.write();
}

asio::awaitable<void> Connection::send_heartbeat() {
  // The node the beat began for, even if a re-registration replaces it meanwhile.
  store::NodeId node = core_.progress.node_id;
  double cpu = co_await cpu_load(core_.timings.cpu_sample);
  Json gpu = co_await gpu_load(core_.timings.gpu_query_limit);
  co_await core_.api.heartbeat(node, std::move(gpu), cpu);
}

asio::awaitable<void> Connection::heartbeat_loop() {
  store::WorkerActivity& activity = core_.activity.fields();
  while (core_.running) {
    co_await detail::pause(core_.timings.heartbeat_interval);
    if (!core_.progress.has_node()) continue;

    Attempt<void> sent = co_await attempt([this] { return send_heartbeat(); });
    if (!sent.failure) {
      const double now = wall_seconds();
      // Written at most once per record interval, and at once after an outage or when the
      // wall clock went back.
      if (outage_since_ || !activity.last_heartbeat || now < *activity.last_heartbeat ||
          now - *activity.last_heartbeat >=
              std::chrono::duration<double>(core_.timings.heartbeat_record_interval).count())
        activity.last_heartbeat = now;
      exchange_succeeded();
      core_.activity.write();
      failures_ = 0;
      refusals_ = 0;
      reconnects_ = 0;
      long long minutes = static_cast<long long>(wall_seconds() - core_.start_time) / 60;
      log().debug("💓 心跳 #{} OK (上线 {}分钟)", core_.progress.node_id.text(), minutes);
      continue;
    }
    sent.rethrow_if_cancelled();

    // An outage, however long, is waited out: the count stops at the limit. Only the
    // platform refusing this node or token, ten times in a row, ends the worker.
    exchange_failed();
    failures_ = std::min(failures_ + 1, MAX_CONSECUTIVE_ERRORS);
    refusals_ = failure_is(sent.failure, is_refusal) ? refusals_ + 1 : 0;
    if (failure_is(sent.failure, is_connection_failure)) {
      double seconds = next_backoff();
      log().warn("📡 心跳连接断开 (第{}次重连, {:.0f}s后): {}", reconnects_, seconds,
                 detail::failure_cause(sent.failure));
      co_await back_off(seconds);
    } else {
      log().warn("⚠️  心跳异常 ({}/{}): {}", failures_, MAX_CONSECUTIVE_ERRORS,
                 detail::failure_cause(sent.failure));
    }
    if (refusals_ >= MAX_CONSECUTIVE_ERRORS) {
      log().error("❌ 心跳连续失败，Worker停止");
      core_.running = false;
      core_.end_loops();
      co_return;
    }
  }
}

}  // namespace zelvo::worker
