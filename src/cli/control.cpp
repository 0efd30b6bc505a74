// The worker-control commands: start (foreground or background), stop and status.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "base/console.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/commands.h"
#include "device/agent.h"
#include "device/device.h"
#include "worker/files.h"
#include "worker/worker.h"

namespace zelvo::cli {

namespace {

namespace asio = boost::asio;

// A member as shown in a table: "-" when absent or null.
std::string shown_or_dash(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return (v && !v->is_null()) ? text_form(*v) : "-";
}

std::string errno_text(int err) { return fmt::format("[Errno {}] {}", err, std::strerror(err)); }

bool logged_in(const Json& config) {
  const Json* token = member(config, "token");
  return token && truthy(*token);
}

// The child of a background start keeps the terminal's output streams but lets go of its
// input, so it never competes with the shell for the keyboard.
void release_stdin() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::dup2(fd, 0);
    ::close(fd);
  }
}

struct Baseline {
  long long tasks = 0;
  double earned = 0.0;
};

Baseline read_baseline(const Json& state) {
  Baseline b;
  if (const Json* t = member(state, "tasks_completed"); t && t->is_number()) b.tasks = t->get<long long>();
  if (const Json* e = member(state, "total_earned"); e && e->is_number()) b.earned = e->get<double>();
  return b;
}

// Runs the worker on this thread until its loops have ended, with SIGTERM and SIGINT
// asking it to stop between steps of its event loop.
void run_worker(worker::ZelvoWorker& w) {
  asio::io_context io;
  asio::signal_set signals(io, SIGTERM, SIGINT);
  std::function<void(const boost::system::error_code&, int)> handle_signal =
      [&](const boost::system::error_code& ec, int) {
        if (ec) return;
        console::out().print("\n[bold yellow]收到停止信号，正在退出...[/]");
        w.stop();
        signals.async_wait(handle_signal);
      };
  signals.async_wait(handle_signal);
  std::exception_ptr failure;
  asio::co_spawn(io, w.start(), [&](std::exception_ptr e) {
    failure = e;
    signals.cancel();
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

void cmd_start(const Args& args) {
  auto& out = console::out();
  Json config = worker::load_config();
  if (!logged_in(config)) {
    out.print("[bold red]❌ 未登录！请先运行 zelvo login[/]");
    throw ExitStatus{1};
  }
  if (worker::is_worker_running()) {
    auto content = read_file_if_exists(worker::PID_FILE.path());
    out.print("[bold yellow]⚠️  Worker 已经在运行中！[/]");
    out.print("   PID: {}", content ? trim(*content) : std::string("?"));
    out.print("   💡 运行 [bold]zelvo stop[/] 停止后再试");
    throw ExitStatus{1};
  }

  std::unique_ptr<device::AgentServer> agent;
  try {
    agent = device::bind_agent_service(device::AGENT_DEFAULT_PORT);
    out.print("[dim]   🟢 硬件检测 Agent 已启动 (localhost:{}/detect)[/]", agent->port());
  } catch (const std::exception& e) {
    out.print("[dim]   ⚠️ Agent 启动失败: {} (不影响 Worker 运行)[/]", e.what());
  }

  if (!args.foreground) {
    out.print("🚀 启动Worker后台守护进程...");
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed: " + errno_text(errno));
    if (child > 0) {
      worker::write_pid(child);
      out.print("[bold green]✅ Worker 已启动！PID: {}[/]", child);
      out.print("   💡 运行 [bold]zelvo status[/] 查看状态");
      out.print("   💡 运行 [bold]zelvo stop[/] 停止");
      return;
    }
    worker::write_pid();
    release_stdin();
  }

  // The worker outlives the terminal or pipe that started it: a closed output must cost
  // it its messages, not its life.
  std::signal(SIGPIPE, SIG_IGN);
  if (agent) device::serve_agent_service(*agent);
  out.print("[bold]🚀 启动 ZELVO Worker...[/]\n");

  const Json* upstream = member(config, "upstream");
  const Json* server = member(config, "server");
  worker::ZelvoWorker w(server && server->is_string() ? server->get<std::string>() : std::string(),
                        text_form(*member(config, "token")),
                        upstream && upstream->is_object() ? *upstream : Json::object());

  std::optional<Baseline> baseline;
  std::exception_ptr failure;
  try {
    baseline = read_baseline(worker::load_state());
    run_worker(w);
  } catch (...) {
    failure = std::current_exception();
  }

  worker::remove_pid();
  out.print("[bold]Worker 已停止[/]");
  if (baseline && w.tasks_completed - baseline->tasks > 0) {
    out.print("   📊 本次运行:");
    out.print("      完成: [cyan]{}[/] 个任务", w.tasks_completed - baseline->tasks);
    out.print("      收益: [bold green]¥{:.4f}[/]", w.total_earned - baseline->earned);
  }
  if (failure) std::rethrow_exception(failure);
}

void cmd_stop(const Args&) {
  auto& out = console::out();
  if (!worker::is_worker_running()) {
    out.print("[bold yellow]⚠️  Worker 未运行[/]");
    return;
  }
  pid_t pid = 0;
  try {
    std::string text = trim(read_file(worker::PID_FILE.path()));
    size_t used = 0;
    long long value = std::stoll(text, &used, 10);
    if (used != text.size() || value <= 0 || value > INT32_MAX)
      throw std::invalid_argument("invalid process id in PID file: '" + text + "'");
    pid = static_cast<pid_t>(value);
  } catch (const std::exception& e) {
    out.print("[bold red]❌ 停止失败: {}[/]", e.what());
    return;
  }
  if (::kill(pid, SIGTERM) != 0) {
    if (errno == ESRCH) {
      out.print("[yellow]进程已不存在，清理状态...[/]");
      worker::remove_pid();
    } else {
      out.print("[bold red]❌ 停止失败: {}[/]", errno_text(errno));
    }
    return;
  }
  out.print("[bold green]✅ 已发送停止信号到 PID {}[/]", pid);
  int status = 0;
  // Only a worker that is our own child can be waited for; a separate stop has none.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  worker::remove_pid();
}

void cmd_status(const Args&) {
  auto& out = console::out();
  print_logo();
  Json config = worker::load_config();
  worker::WorkerStatus status = worker::get_worker_status();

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
  } else {
    table.add_row({"运行状态", console::markup("[bold red]● 已停止[/]")});
    if (truthy(status.node_id)) table.add_row({"最后节点ID", text_form(status.node_id)});
  }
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

  if (const Json* upstream = member(config, "upstream"); upstream && upstream->is_object() && !upstream->empty()) {
    const Json* url = member(*upstream, "url");
    if (url && truthy(*url)) out.print("\n[dim]🔗 上游API: {}[/]", text_form(*url));
  }
}

}  // namespace zelvo::cli
