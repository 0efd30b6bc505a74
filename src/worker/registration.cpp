#include "worker/registration.h"

#include <cmath>
#include <utility>

#include "base/async.h"
#include "base/text.h"
#include "device/device.h"
#include "device/hwid.h"
#include "executor/pool.h"
#include "worker/connection.h"
#include "worker/internal.h"
#include "worker/messages.h"

namespace zelvo::worker {

namespace asio = boost::asio;
using detail::log;

struct Machine {
  device::DeviceInfo info;
  std::string hwid;
};

// Halves are decided by the exact binary value; ram_mb * 10 / 1024 is exact for any real
// memory size, and nearbyint rounds halves to even in the default rounding mode.
double registration_ram_gb(long long ram_mb) {
  double tenths = static_cast<double>(ram_mb) * 10.0 / 1024.0;
  return std::nearbyint(tenths) / 10.0;
}

Registration::Registration(detail::Core& core, Connection& connection)
    : core_(core), connection_(connection) {}

Registration::~Registration() = default;

// The hardware probes and the hardware id, off the event loop: their tools may take many
// seconds to answer or time out, and the loop keeps turning meanwhile. A cancelled
// registration resumes at once; the probe then finishes unobserved.
asio::awaitable<Machine> Registration::examine_machine() {
  if (!probes_) probes_ = std::make_unique<executor::ComputePool>(1);
  return probes_->run_abandonable<Machine>([] {
    Machine m;
    m.info = device::detect_device();
    m.hwid = device::get_device_hwid();
    return m;
  });
}

asio::awaitable<void> Registration::restore_or_register() {
  ProgressRecord& progress = core_.progress;
  if (progress.has_node()) {
    log().info("  已有节点ID: {}，尝试恢复...", progress.node_id.text());
    Attempt<api::NodeRecord> fetched =
        co_await attempt([&] { return core_.api.node_status(progress.node_id); });
    fetched.rethrow_if_cancelled();
    if (!fetched.failure) {
      node_info_ = std::move(*fetched.value);
      const Json& status = node_info_.status;
      log().info("  节点恢复成功！状态: {}", text_form(status));
      if (status != "online" && status != "running") {
        log().warn("  节点状态异常({})，重新注册", text_form(status));
        progress.node_id = {};
      }
    } else {
      log().warn("  节点恢复失败，重新注册");
      progress.node_id = {};
    }
  }
  if (!progress.has_node()) co_await register_device();
}

asio::awaitable<void> Registration::register_device() {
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
  api::Registration reply = co_await core_.api.register_node(std::move(body));
  ProgressRecord& progress = core_.progress;
  progress.node_id = std::move(reply.node_id);

  log().info("  验证节点 #{}...", progress.node_id.text());
  co_await core_.api.verify_node(progress.node_id, std::move(reply.verify_code));

  progress.save();
  node_info_ = api::NodeRecord::read(Json{{"id", progress.node_id.json()}, {"gpu_name", info.gpu_model}});
  connection_.forget_heartbeat_failures();
  log().info("  ✅ 节点 #{} 注册成功！指纹: {}...", progress.node_id.text(),
             take_code_points(text_form(reply.fingerprint), 16));
}

asio::awaitable<void> Registration::watchdog_loop() {
  co_await detail::pause(core_.timings.watchdog_interval);
  while (core_.running) {
    if (!core_.progress.has_node()) {
      // A re-registration that failed is tried again, as quietly as the first.
      Attempt<void> registered = co_await attempt([this] { return register_device(); });
      registered.rethrow_if_cancelled();
      co_await detail::pause(core_.timings.watchdog_interval);
      continue;
    }
    Attempt<void> checked = co_await attempt([&]() -> asio::awaitable<void> {
      const Json status = (co_await core_.api.node_status(core_.progress.node_id)).status;
      if (status == "deregistered" || status == "banned" || status == "error") {
        log().warn("🐕 看门狗: 节点状态异常({})，自动重注册...", text_form(status));
        core_.progress.node_id = {};
        co_await register_device();
      }
    });
    // Failures are dropped without a word; a cancellation ends the loop.
    checked.rethrow_if_cancelled();
    co_await detail::pause(core_.timings.watchdog_interval);
  }
}

}  // namespace zelvo::worker
