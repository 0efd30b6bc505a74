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
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "api/client.h"
#include "base/json.h"
#include "executor/pool.h"
#include "store/files.h"
#include "store/outbox.h"
#include "store/pause.h"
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

class ZelvoWorker {
 public:
  // Makes no request.
  ZelvoWorker(std::string base_url, std::string token, store::Upstream upstream = {}, Timings timings = {});
  ~ZelvoWorker();
  ZelvoWorker(const ZelvoWorker&) = delete;
  ZelvoWorker& operator=(const ZelvoWorker&) = delete;

  // Runs the worker until its loops have ended. Returns normally after stop(), after the
  // heartbeat's refusal limit and on cancellation; fails (after logging it) when the state
  // file cannot be read or the node can be neither restored nor registered. The platform
  // client is closed and `running` is false whichever way it ends.
  boost::asio::awaitable<void> start();
  // Clears `running`, logs and ends the loops at once (a registration under way too). Tasks
  // in hand then get Timings::stop_grace to finish and report before they are cancelled.
  // Call it on the event loop's thread.
  void stop();
  // Reads the settings file and the pause wish again (SIGHUP): valid settings apply from
  // the next poll and are logged in one line; a damaged file is logged as an error and
  // changes nothing. A successful reload is recorded in the activity file, where the
  // command that asked for it sees it.
  void reload_settings();
  // Registers and verifies a new node for this machine and saves the state.
  boost::asio::awaitable<void> register_device();

  ApiClient api;
  std::string base_url;  // as given, shown in the banner
  store::Upstream upstream;
  store::NodeId node_id;  // empty while the worker has no node
  Json node_info;         // the platform's record of the node; null until a restore or a registration
  bool running = false;
  int consecutive_errors = 0;
  long long tasks_completed = 0;
  double total_earned = 0.0;
  double restored_earned = 0.0;  // total_earned as start() found it in the state file
  double start_time = 0.0;       // wall-clock seconds when start() began
  // Called once by start() when the node has been restored or registered, just before
  // the loops begin; not called when start() fails before that.
  std::function<void()> on_ready;
  // How the worker shares the machine (store::load_settings); the defaults change nothing.
  store::Settings settings;
  // Asked before every poll when settings.run_when_idle is set.
  IdleRule idle_rule;
  // Where the power supplies are read when settings.run_on_battery is false, and the local
  // time of day (minutes after midnight) for settings.active_hours; tests give their own.
  std::filesystem::path power_supply_root = "/sys/class/power_supply";
  std::function<int()> minute_of_day = local_minute_of_day;

  int reconnect_count() const { return reconnect_count_; }

 private:
  struct Handler;

  boost::asio::awaitable<void> run_loops();
  boost::asio::awaitable<void> wait_for_stop();
  // Ends the loops without a word: for stop() and the heartbeat's refusal limit.
  void end_loops();
  // Waits until every handler has finished or `deadline` has passed.
  boost::asio::awaitable<void> wait_for_handlers(std::chrono::steady_clock::time_point deadline);
  boost::asio::awaitable<void> restore_or_register();
  boost::asio::awaitable<void> heartbeat_loop();
  boost::asio::awaitable<void> task_poll_loop();
  boost::asio::awaitable<void> status_report_loop();
  boost::asio::awaitable<void> watchdog_loop();
  boost::asio::awaitable<void> send_heartbeat();
  boost::asio::awaitable<void> poll_once();
  boost::asio::awaitable<void> handle_pushed_task(Json task_id);
  // Whether a task is in hand: a handler runs for it or its result waits to be reported.
  bool in_hand(const std::string& task) const;
  // Sends a finished task's completion once; returns true when the platform's answer (or,
  // for a lost answer, its record of the task) settles it, which counts it at most once
  // and deletes its outbox record. A result that is to be sent again is kept in unsent_.
  boost::asio::awaitable<bool> report(store::PendingReport report);
  // Sends again the results that wait in unsent_, when their backoff pause is over.
  boost::asio::awaitable<void> report_unsent();
  // Counts a settled task into the totals and logs it.
  void count_task(const std::string& id, double earnings, double duration_seconds);
  // Deletes a settled task's outbox record and forgets it.
  void settle(const store::PendingReport& report);
  // Raises the shared reconnect count and answers the pause in backoff seconds.
  double next_backoff();
  // An exchange of the heartbeat or the poll failed, or succeeded: the outage that `status`
  // shows and the log line at its end span from the first failure of either loop to the
  // first success of either.
  void note_exchange_failed();
  void note_exchange_succeeded();
  bool has_node() const;
  // Whether the poll loop takes no new task now (busy CPU, battery, active hours); logs each
  // change of each rule.
  bool hold_back();
  bool busy_cpu();
  // Reads the stored pause wish, logging a change; a damaged file counts as none.
  void read_pause_wish();
  // Whether the user's pause holds now; an expired one ends here, logged and deleted.
  bool paused_by_user();
  // Writes the state; throws when it cannot.
  void save_progress();
  // Writes the state after a task; a failure is logged (once until a write succeeds again)
  // and the next change tries again.
  void keep_progress();
  void cancel_handlers();
  // Writes the activity file when the record has changed since the last write; a failed
  // write is logged at DEBUG only, since the file merely informs `status`.
  void note_activity();

  Timings timings_;
  int reconnect_count_ = 0;
  int refusals_ = 0;  // heartbeats in a row that the platform refused (401, 403)
  // When the first failed exchange (heartbeat or poll) since the last success happened.
  std::optional<std::chrono::steady_clock::time_point> outage_since_;
  bool stop_requested_ = false;
  bool state_write_failed_ = false;
  boost::asio::steady_timer* stop_timer_ = nullptr;      // while start() runs the loops
  boost::asio::steady_timer* handlers_timer_ = nullptr;  // while start() waits for handlers
  std::unique_ptr<executor::ComputePool> pool_;          // while start() runs
  bool holding_back_ = false;                            // for the busy CPU
  bool on_battery_ = false;
  bool outside_hours_ = false;
  std::optional<store::PauseWish> pause_wish_;
  store::WorkerActivity activity_;
  std::optional<store::WorkerActivity> activity_written_;
  std::mt19937_64 rng_;
  std::vector<std::shared_ptr<Handler>> handlers_;  // started by the poll loop, not yet reaped
  // Finished tasks whose completion is still to be settled, by task id text; the outbox
  // under ~/.zelvo holds the same, for the next run.
  std::map<std::string, store::PendingReport> unsent_;
  int report_failures_ = 0;  // failed sends of unsent_ in a row, for their backoff
  std::chrono::steady_clock::time_point report_due_{};
};

}  // namespace zelvo::worker
