// The worker-control commands: start (foreground or background), stop and status.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "api/session.h"
#include "base/clock.h"
#include "base/console.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/stop_signals.h"
#include "base/text.h"
#include "base/exit_status.h"
#include "cli/commands.h"
#include "cli/messages.h"
#include "device/agent.h"
#include "device/device.h"
#include "store/files.h"
#include "store/outbox.h"
#include "store/pause.h"
#include "worker/worker.h"

namespace zelvo::cli {

namespace {

namespace asio = boost::asio;

// Set once, before the command runs; the worker of `start` takes these.
worker::Timings worker_timings;

// A member as shown in a table: "-" when absent or null.
std::string shown_or_dash(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return (v && !v->is_null()) ? text_form(*v) : "-";
}

std::string errno_text(int err) {
  return fmt::format("[Errno {}] {}", err, std::strerror(err));
}

// Points the given standard streams at /dev/null.
void release_streams(std::initializer_list<int> streams, int mode) {
  UniqueFd null(::open("/dev/null", mode | O_CLOEXEC));
  if (!null) return;
  for (int stream : streams) ::dup2(null.get(), stream);
}

// The child of a background start lets go of its input, so it never competes with the
// shell for the keyboard. It keeps the output streams only when both are a terminal: a
// pipe or file kept open by the worker would hold up whoever reads it to the end
// (`out=$(zelvo start)`, `zelvo start | tail`); it then logs to its file only.
void release_terminal_streams(bool keep_output) {
  release_streams({STDIN_FILENO}, O_RDONLY);
  if (!keep_output) release_streams({STDOUT_FILENO, STDERR_FILENO}, O_WRONLY);
}

// systemd names every run of a service in INVOCATION_ID. A shell started from a desktop
// session may inherit the variable, but such a shell has a terminal for its input.
bool run_as_service() {
  const char* id = std::getenv("INVOCATION_ID");
  return id && *id && !::isatty(STDIN_FILENO);
}

// A message of the worker's process for the terminal that also belongs in its log file.
void announce(const console::Text& text) {
  console::out().print(text);
  for (const std::string& line : split_lines(text.plain()))
    if (!line.empty()) log_to_files("zelvo", line);
}

// How a background start went, as its child tells the waiting parent over a pipe: the
// byte READY and the path of its log file (empty when it has none) once the node is
// restored or registered, or FAILED and the failure's description. The parent reports
// success only after READY.
constexpr char READY = 'R';
constexpr char FAILED = 'F';

// The child's end of that pipe; it says one thing and closes.
class StartReport {
 public:
  explicit StartReport(UniqueFd fd) : fd_(std::move(fd)) {}

  bool pending() const { return static_cast<bool>(fd_); }
  void ready(std::string_view log_path) { send(READY + std::string(log_path)); }
  void failed(std::string_view description) { send(FAILED + std::string(description)); }

 private:
  // A parent that has gone (interrupted) no longer needs the answer; SIGPIPE is ignored.
  void send(std::string_view message) {
    if (fd_) write_all(fd_.get(), message);
    fd_.reset();
  }
  UniqueFd fd_;
};

// The parent's side: returns the child's log path once it is ready; otherwise waits for
// the child to end, cleans up after it and throws its failure. The child closes its end
// as soon as it has said its piece.
std::string await_ready(pid_t child, UniqueFd from_child) {
  std::string message;
  read_all(from_child.get(), message);  // a failed read is a child that said nothing
  from_child.reset();
  if (!message.empty() && message[0] == READY) return message.substr(1);

  const int status = *wait_child(child);
  store::remove_pid_naming(child);  // left behind only when the child was killed
  if (!message.empty() && message[0] == FAILED) throw std::runtime_error(message.substr(1));
  if (WIFSIGNALED(status))
    throw std::runtime_error(fmt::format("Worker 进程在就绪前被信号 {} 终止", WTERMSIG(status)));
  throw std::runtime_error(
      fmt::format("Worker 进程在就绪前退出 (状态 {})", WIFEXITED(status) ? WEXITSTATUS(status) : -1));
}

// The running worker's id as the already-running message shows it, from its lock (never
// from the PID file, which anyone can write); "?" while a starting worker has not said.
std::string pid_text() {
  const std::optional<pid_t> pid = store::running_worker_pid();
  return pid ? std::to_string(*pid) : "?";
}

// The user's pause as a reason for holding back: "手动暂停至 15:30".
std::string manual_pause_text(const std::optional<double>& until) {
  if (!until) return msg::MANUAL_PAUSE;
  return fmt::format(fmt::runtime(msg::MANUAL_PAUSE_UNTIL), store::pause_end_text(*until, wall_seconds()));
}

// The rows that say what a running worker is doing beyond running: why it holds back new
// tasks, since when it has been reconnecting, and its last heartbeat when that is late or
// the connection is down. An ordinary worker has none.
void add_activity_rows(console::Table& table, const store::WorkerActivity& a) {
  if (a.holding_back()) {
    std::string reasons;
    auto add = [&](const std::string& reason) { reasons += (reasons.empty() ? "" : "，") + reason; };
    if (a.busy_cpu) add("本机繁忙");
    if (a.on_battery) add("使用电池供电");
    if (a.outside_hours) add("不在运行时段 " + *a.outside_hours);
    if (a.paused) add(manual_pause_text(a.paused_until));
    table.add_row({"任务接收", console::markup("[bold yellow]⏸ 暂停[/] ({})", reasons)});
  }
  if (a.reconnecting_since)
    table.add_row({"平台连接", console::markup("[bold yellow]📡 重连中[/] (自 {} 起)",
                                               local_date_time(*a.reconnecting_since))});
  const double late = std::chrono::duration<double>(worker::HEARTBEAT_LATE).count();
  if (a.reconnecting_since || wall_seconds() - a.last_heartbeat.value_or(a.started) > late)
    table.add_row({"最后心跳", a.last_heartbeat
                                   ? local_date_time(*a.last_heartbeat)
                                   : fmt::format("尚无 (启动于 {})", local_date_time(a.started))});
}

// What a start holds from its checks on: the worker lock, the settings, the agent's bound
// socket when it could be bound, and in a background child its report to the parent.
struct Start {
  std::optional<store::WorkerLock> lock;
  store::Settings settings;
  std::unique_ptr<device::AgentServer> agent;
  std::optional<StartReport> report;
  std::string log_path;  // the background child's log file
};

// Refuses to start a second worker and a damaged settings file, before anything runs, and
// binds the agent's socket, which a background worker takes along into its child.
Start preflight() {
  auto& out = console::out();
  Start start;
  // The lock, not the PID file, decides: a foreground worker holds it without a PID file.
  if (!store::is_worker_running()) start.lock = store::WorkerLock::acquire();
  if (!start.lock) {
    out.print("[bold yellow]⚠️  Worker 已经在运行中！[/]");
    out.print("   PID: {}", pid_text());
    out.print("   💡 运行 [bold]zelvo stop[/] 停止后再试");
    throw ExitStatus{1};
  }
  store::tighten_modes();
  start.settings = store::load_settings();

  try {
    start.agent = device::bind_agent_service(device::AGENT_DEFAULT_PORT);
    out.print("[dim]   🟢 硬件检测 Agent 已启动 (localhost:{}/detect)[/]", start.agent->port());
  } catch (const std::exception& e) {
    out.print("[dim]   ⚠️ Agent 启动失败: {} (不影响 Worker 运行)[/]", e.what());
  }
  return start;
}

// Forks the background worker. Returns true in the child, which then holds the report to
// its parent; in the parent, returns false once the child is ready and the start is
// reported, and throws the child's failure otherwise.
bool daemonize(Start& start) {
  auto& out = console::out();
  out.print("🚀 启动Worker后台守护进程...");
  // Opened here, so that a file that cannot be used is reported where the user sees it.
  try {
    add_log_file(store::LOG_FILE.path());
    start.log_path = store::LOG_FILE.string();
  } catch (const std::exception& e) {
    get_logger("zelvo")->warn("⚠️ 日志文件无法打开: {} (不影响 Worker 运行)", e.what());
  }
  const bool keep_output = ::isatty(STDOUT_FILENO) && ::isatty(STDERR_FILENO);
  std::fflush(stdout);
  std::fflush(stderr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed: " + errno_text(errno));
  UniqueFd from_child(fds[0]), to_parent(fds[1]);
  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed: " + errno_text(errno));
  if (child > 0) {
    // The child shares the lock from the fork on; closing our descriptor leaves it held.
    start.lock.reset();
    to_parent.reset();
    const std::string child_log = await_ready(child, std::move(from_child));
    out.print("[bold green]✅ Worker 已启动！PID: {}[/]", child);
    out.print("   💡 运行 [bold]zelvo status[/] 查看状态");
    out.print("   💡 运行 [bold]zelvo stop[/] 停止");
    if (!child_log.empty()) out.print("[dim]   📄 日志: {}[/]", child_log);
    return false;
  }
  from_child.reset();
  start.report.emplace(std::move(to_parent));
  release_terminal_streams(keep_output);
  // The terminal may close long before the worker ends; its hang-up must not end it.
  std::signal(SIGHUP, SIG_IGN);
  return true;
}

// What a run added to the worker's totals, for the terminal and the log file.
void announce_run(const std::optional<store::Progress>& baseline,
                  const std::optional<worker::ZelvoWorker>& w) {
  announce(console::markup("[bold]Worker 已停止[/]"));
  if (!baseline || !w || w->tasks_completed() - baseline->tasks_completed <= 0) return;
  announce(console::markup("   📊 本次运行:"));
  announce(
      console::markup("      完成: [cyan]{}[/] 个任务", w->tasks_completed() - baseline->tasks_completed));
  announce(console::markup("      收益: [bold green]¥{:.4f}[/]", w->total_earned() - baseline->total_earned));
}

// Ending the worker's signal set gives SIGHUP its default action back, which ends the
// process; a hang-up that comes while the worker winds down or its summary is printed must
// not. A set that is never waited on and never destroyed keeps the signal caught for good.
void keep_hang_up_caught() {
  static asio::io_context* const holder = new asio::io_context;
  static asio::signal_set* const held = new asio::signal_set(*holder, SIGHUP);
  (void)held;
}

// Runs the worker on this thread until its loops have ended, with SIGTERM and SIGINT
// asking it to stop and SIGHUP to re-read its settings, between steps of its event loop.
void run_worker(worker::ZelvoWorker& w) {
  std::exception_ptr failure;
  keep_hang_up_caught();
  {
    asio::io_context io;
    StopSignals stop(io);
    asio::signal_set reload(io, SIGHUP);
    stop.handle([&] {
      announce(console::markup("\n[bold yellow]收到停止信号，正在退出...[/]"));
      w.stop();
    });
    // A hang-up already taken off the set when the worker ends is still delivered, with
    // success, after the cancel below; it must not wait again, or the loop never runs dry.
    bool ended = false;
    std::function<void(const boost::system::error_code&, int)> handle_reload =
        [&](const boost::system::error_code& ec, int) {
          if (ec || ended) return;
          w.reload_settings();
          reload.async_wait(handle_reload);
        };
    reload.async_wait(handle_reload);
    asio::co_spawn(io, w.start(), [&](std::exception_ptr e) {
      failure = e;
      ended = true;
      stop.cancel();
      reload.cancel();
    });
    io.run();
  }
  if (failure) std::rethrow_exception(failure);
}

// Runs the worker in this process until it stops, then says what the run did. A failure
// before the worker was ready is a background parent's to report; any other is rethrown.
void run_here(const api::Session& login, Start& start, bool foreground) {
  std::optional<store::Progress> baseline;
  std::optional<worker::ZelvoWorker> w;
  std::exception_ptr failure;
  std::string failure_text;
  try {
    // The lock names this process from here on: the one that stop signals and status shows.
    start.lock->name_holder();
    // Every running worker has its record, the foreground one too, so that status, stop
    // and start see it; the lock held since the check above makes it ours alone.
    store::write_pid();
    if (foreground && run_as_service()) store::write_service_mark();
    // The worker outlives the terminal or pipe that started it: a closed output must cost
    // it its messages, not its life.
    std::signal(SIGPIPE, SIG_IGN);
    if (start.agent) device::serve_agent_service(*start.agent, device::OriginPolicy(login.server));
    console::out().print("[bold]🚀 启动 ZELVO Worker...[/]\n");
    worker::Options options{
        .upstream = login.upstream, .timings = worker_timings, .settings = start.settings};
    options.on_ready = [&] {
      if (start.report) start.report->ready(start.log_path);
    };
    w.emplace(login.server, login.token, std::move(options));
    baseline = store::load_progress();
    // This thread keeps its normal priority: the worker's computing threads take the
    // lowest one themselves.
    run_worker(*w);
  } catch (const std::exception& e) {
    failure = std::current_exception();
    failure_text = e.what();
  } catch (...) {
    failure = std::current_exception();
    failure_text = "unknown failure";
  }

  store::remove_pid_naming(::getpid());
  announce_run(baseline, w);
  if (!failure) return;
  if (start.report && start.report->pending()) {
    start.report->failed(failure_text);
    throw ExitStatus{1};
  }
  std::rethrow_exception(failure);
}

}  // namespace

void use_worker_timings(const worker::Timings& timings) {
  worker_timings = timings;
}

void cmd_start(bool foreground) {
  const api::Session login = api::require_login();

  Start start = preflight();
  // The parent of a background start is done once its child has said how it went.
  if (!foreground && !daemonize(start)) return;
  run_here(login, start, foreground);
}

void cmd_stop() {
  auto& out = console::out();
  // Only the process that holds the worker's lock is ever signalled, whatever the PID
  // file names.
  const std::optional<pid_t> holder = store::is_worker_running() ? store::running_worker_pid() : std::nullopt;
  if (!holder) {
    out.print("[bold yellow]⚠️  Worker 未运行[/]");
    return;
  }
  const pid_t pid = *holder;
  // systemd would start a signalled service again at once; it must be stopped as one.
  if (store::run_by_service(pid)) {
    out.print("[bold yellow]⚠️  Worker 作为 systemd 用户服务运行 (PID {})[/]", pid);
    out.print("   💡 运行 [bold]systemctl --user stop zelvo[/] 停止服务 (直接发送信号会被 systemd 重新启动)");
    throw ExitStatus{1};
  }
  if (::kill(pid, SIGTERM) != 0) {
    if (errno == ESRCH) {
      out.print("[yellow]进程已不存在，清理状态...[/]");
      store::remove_pid_naming(pid);
    } else {
      out.print("[bold red]❌ 停止失败: {}[/]", errno_text(errno));
    }
    return;
  }
  out.print("[bold green]✅ 已发送停止信号到 PID {}[/]", pid);
  // Only a worker that is our own child can be waited for; a separate stop has none.
  wait_child(pid);
  // The PID file stays: the worker removes it once it has wound down, and until then
  // it still runs (status shows it, start refuses, a second stop signals it again).
}

void cmd_status(bool json) {
  if (json) {
    print_status_json();
    return;
  }
  auto& out = console::out();
  print_logo();
  Json config = store::load_config();
  store::WorkerStatus status = store::get_worker_status();

  console::Table table;
  table.show_header(false).box(console::Box::None);
  table.add_column("", "bold cyan");
  table.add_column("", "");
  if (config.is_object() && !config.empty()) {
    table.add_row({"服务器", shown_or_dash(config, "server")});
    table.add_row({"用户", shown_or_dash(config, "username")});
  }
  if (status.running) {
    table.add_row({"运行状态", console::markup("[bold green]● 运行中[/]")});
    table.add_row({"PID", status.pid ? std::to_string(*status.pid) : std::string("-")});
    table.add_row({"节点ID", status.node_id.is_null() ? std::string("-") : text_form(status.node_id)});
    // Only the record of this very worker counts; anything else there is passed over.
    if (auto activity = store::load_activity(); activity && status.pid && activity->pid == *status.pid)
      add_activity_rows(table, *activity);
  } else {
    table.add_row({"运行状态", console::markup("[bold red]● 已停止[/]")});
    if (truthy(status.node_id)) table.add_row({"最后节点ID", text_form(status.node_id)});
    // A stored pause holds back the next worker that starts.
    try {
      if (auto wish = store::load_pause(); wish && wish->active(wall_seconds()))
        table.add_row(
            {"任务接收", console::markup("[bold yellow]⏸ 暂停[/] ({})", manual_pause_text(wish->until))});
    } catch (const store::FileFormatError&) {
    }
  }
  if (const size_t pending = store::count_reports())
    table.add_row({"待上报", fmt::format("{} 个任务结果", pending)});
  out.print(table);

  out.print("");
  out.print("[bold]💻 本机硬件:[/]");
  device::DeviceInfo info = device::detect_device();
  console::Table hw;
  hw.show_header(false).box(console::Box::None);
  hw.add_column("", "cyan");
  hw.add_column("", "");
  hw.add_row({"CPU", fmt::format("{} ({}核)", info.cpu_model, info.cpu_cores)});
  hw.add_row({"GPU", info.gpu_model.empty() ? std::string("未检测到") : info.gpu_model});
  hw.add_row({"内存", fmt::format("{}GB", info.ram_mb / 1024)});
  hw.add_row({"硬盘", fmt::format("{}GB ({})", info.disk_total_mb / 1024, info.disk_type)});
  hw.add_row({"系统", info.os_info});
  out.print(hw);

  if (const Json* upstream = member(config, "upstream");
      upstream && upstream->is_object() && !upstream->empty()) {
    const Json* url = member(*upstream, "url");
    if (url && truthy(*url)) out.print("\n[dim]🔗 上游API: {}[/]", text_form(*url));
  }
}

}  // namespace zelvo::cli
