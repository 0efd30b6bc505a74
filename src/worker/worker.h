// The compute-contribution daemon: restores or registers this machine's node, then runs the
// heartbeat, task poll, status report and watchdog side by side on one event loop until
// stopped.
//
// Everything that touches the worker's fields runs on the thread of one event loop, without
// locks; the CPU-bound workloads run on a small pool of computing threads and hand their
// results back to that thread. Task handlers still running when start() ends have been
// cancelled and waited for, so the loop runs dry once start() has ended and whatever else
// the caller waits on (a signal wait) is cancelled.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "api/client.h"
#include "base/json_fwd.h"
#include "store/files.h"
#include "worker/background.h"

namespace zelvo::worker {

using api::ApiClient;
using api::is_connection_failure;
using api::MalformedResponseError;
using api::PlatformError;

inline constexpr std::chrono::seconds HEARTBEAT_INTERVAL{30};
inline constexpr int MAX_CONSECUTIVE_ERRORS = 10;
inline constexpr double MAX_RECONNECT_BACKOFF = 60;  // seconds
inline constexpr std::chrono::seconds WATCHDOG_INTERVAL{60};
inline constexpr std::chrono::seconds TASK_POLL_INTERVAL{3};
inline constexpr int MAX_CONCURRENT_TASKS = store::MAX_PARALLEL_TASKS;
// The most one task may earn; a larger, negative or non-finite amount is refused.
inline constexpr double MAX_TASK_EARNINGS = 1e6;

// Every pause and limit of the worker. The defaults are the production values.
struct Timings {
  std::chrono::milliseconds heartbeat_interval = HEARTBEAT_INTERVAL;
  std::chrono::milliseconds watchdog_interval = WATCHDOG_INTERVAL;
  std::chrono::milliseconds status_report_interval = std::chrono::seconds(60);
  std::chrono::milliseconds poll_interval = TASK_POLL_INTERVAL;
  std::chrono::milliseconds poll_first_pause = std::chrono::seconds(5);
  std::chrono::milliseconds poll_no_node_pause = std::chrono::seconds(5);
  // The length of one second of reconnect backoff; the logged pause stays in these units.
  std::chrono::milliseconds backoff_unit = std::chrono::seconds(1);
  std::chrono::milliseconds cpu_sample = std::chrono::milliseconds(500);
  std::chrono::milliseconds gpu_query_limit = std::chrono::seconds(5);
  std::chrono::milliseconds request_timeout = ApiClient::DEFAULT_TIMEOUT;
  // How long tasks in hand at a stop may go on to finish and report before they are cancelled.
  std::chrono::milliseconds stop_grace = std::chrono::seconds(10);
  // How often at most a successful heartbeat is written to the activity file when nothing
  // else changed; `status` allows for this lag (HEARTBEAT_LATE).
  std::chrono::milliseconds heartbeat_record_interval = std::chrono::seconds(60);
};

// A recorded last heartbeat older than this means beats are being missed: two intervals
// beyond the lag of the record itself.
inline constexpr std::chrono::seconds HEARTBEAT_LATE = std::chrono::seconds(60) + 2 * HEARTBEAT_INTERVAL;

// The memory sent at registration: ram_mb / 1024 rounded to one decimal, halves to the
// even digit (7.75 -> 7.8, 5.25 -> 5.2, 16 -> 16.0).
double registration_ram_gb(long long ram_mb);

// What a worker is given besides its server and token. The defaults are the production
// values; tests give their own timings, files and clock.
struct Options {
  store::Upstream upstream = {};
  Timings timings = {};
  // How the worker shares the machine (store::load_settings); the defaults change nothing.
  // A reload (reload_settings) replaces them.
  store::Settings settings = {};
  // Called once by start() when the node has been restored or registered, just before
  // the loops begin; not called when start() fails before that.
  std::function<void()> on_ready = {};
  // Asked before every poll when settings.run_when_idle is set.
  IdleRule idle_rule = IdleRule();
  // Where the power supplies are read when settings.run_on_battery is false, and the local
  // time of day (minutes after midnight) for settings.active_hours.
  std::filesystem::path power_supply_root = "/sys/class/power_supply";
  std::function<int()> minute_of_day = local_minute_of_day;
};

namespace detail {
struct Core;
}
class Connection;
class HoldBack;
class Registration;
class TaskIntake;

// The worker composes its parts: the connection with the heartbeat (connection.h), the
// registration with the watchdog (registration.h), the holding-back rules (hold_back.h),
// the task intake with the reports of results (tasks.h), and the records on disk that they
// share (progress.h, activity.h).
class ZelvoWorker {
 public:
  // Makes no request.
  ZelvoWorker(std::string base_url, std::string token, Options options = {});
  ~ZelvoWorker();
  ZelvoWorker(const ZelvoWorker&) = delete;
  ZelvoWorker& operator=(const ZelvoWorker&) = delete;

  // Runs the worker until its loops have ended. Returns normally after stop(), after the
  // heartbeat's refusal limit and on cancellation; fails (after logging it) when the state
  // file cannot be read or the node can be neither restored nor registered. The platform
  // client is closed and running() is false whichever way it ends.
  boost::asio::awaitable<void> start();
  // Clears running(), logs and ends the loops at once (a registration under way too). Tasks
  // in hand then get Timings::stop_grace to finish and report before they are cancelled.
  // Call it on the event loop's thread.
  void stop();
  // Reads the settings file and the pause wish again (SIGHUP): valid settings apply from
  // the next poll and are logged in one line; a damaged file is logged as an error and
  // changes nothing. A successful reload is recorded in the activity file, where the
  // command that asked for it sees it.
  void reload_settings();

  bool running() const;
  const ApiClient& api() const;
  const store::NodeId& node_id() const;  // empty while the worker has no node
  // The platform's record of the node; none (whole is null) until a restore or a registration.
  const api::NodeRecord& node_info() const;
  long long tasks_completed() const;
  double total_earned() const;
  // Heartbeats in a row that failed, as their warning shows the count.
  int heartbeat_failures() const;
  // Reconnects since the platform last answered, shared by the heartbeat and the poll.
  int reconnect_count() const;

 private:
  boost::asio::awaitable<void> run_loops();
  boost::asio::awaitable<void> wait_for_stop();
  boost::asio::awaitable<void> status_report_loop();
  // Ends the loops without a word: for stop() and the heartbeat's refusal limit.
  void end_loops();

  std::unique_ptr<detail::Core> core_;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<HoldBack> hold_back_;
  std::unique_ptr<Registration> registration_;
  std::unique_ptr<TaskIntake> intake_;
  std::function<void()> on_ready_;
  // Waited on by wait_for_stop(), cancelled by end_loops(); exists while start() runs.
  std::optional<boost::asio::steady_timer> stop_timer_;
};

}  // namespace zelvo::worker
