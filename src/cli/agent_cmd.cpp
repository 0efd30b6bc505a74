#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string_view>

#include <pthread.h>

#include "base/console.h"
#include "base/std_streams.h"
#include "cli/commands.h"
#include "device/agent.h"
#include "store/files.h"

namespace zelvo::cli {

namespace {

// Holds SIGINT and SIGTERM back from the moment it is made, in this thread and in every
// thread started afterwards (the agent's serving thread), so that an interrupt is taken
// here by wait() instead of ending the process.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~StopSignals() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Sleeps in steps of one second until an interrupt arrives.
  void wait() const {
    const timespec step{1, 0};
    for (;;) {
      int sig = sigtimedwait(&set_, nullptr, &step);
      if (sig == SIGINT || sig == SIGTERM) return;
    }
  }

 private:
  sigset_t set_{};
  sigset_t old_{};
};

// "--port=N" or "--port N" at the start of the line chooses the port; anything else
// keeps the default.
long long port_from_arguments(int argc, char** argv) {
  if (argc < 2) return device::AGENT_DEFAULT_PORT;
  std::string_view arg = argv[1];
  std::string_view text;
  if (arg == "--port" && argc > 2) {
    text = argv[2];
  } else if (arg.rfind("--port=", 0) == 0) {
    text = arg.substr(arg.find('=') + 1);
    text = text.substr(0, text.find('='));
  } else {
    return device::AGENT_DEFAULT_PORT;
  }
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '+') return device::AGENT_DEFAULT_PORT;
  long long port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (end != text.data() + text.size()) return device::AGENT_DEFAULT_PORT;
  if (ec == std::errc::result_out_of_range) return LLONG_MAX;  // refused when binding
  if (ec != std::errc()) return device::AGENT_DEFAULT_PORT;
  return port;
}

// Before the first login every page may read the agent; after it, the platform's own pages
// and this machine's.
device::OriginPolicy stored_origins() {
  const store::Login login = store::load_login();
  return login.logged_in() ? device::OriginPolicy(login.server) : device::OriginPolicy();
}

bool wants_help(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") return true;
  return false;
}

}  // namespace

void cmd_agent(long long port) {
  auto& out = console::out();
  print_logo();
  if (port == 0) port = device::AGENT_DEFAULT_PORT;
  out.print(console::markup("[bold]🟢 启动 ZELVO 硬件检测 Agent 服务...[/]"));
  out.print("   端口: [cyan]{}[/]", port);
  out.print("   端点: [cyan]http://localhost:{}/detect[/]", port);
  out.print(console::Text(""));
  out.print(console::Text("   浏览器打开 ZELVO 平台网页后，点击「检测设备」即可自动获取100%精确硬件信息"));
  out.print(console::markup("   按 [bold]Ctrl+C[/] 停止服务"));
  out.print(console::Text(""));
  std::fflush(stdout);

  StopSignals signals;
  auto server = device::start_agent_service(port, stored_origins());
  signals.wait();
  out.print(console::markup("\n[bold yellow]🔴 Agent 已停止[/]"));
  std::fflush(stdout);
  server->shutdown();
}

int agent_main(int argc, char** argv) {
  reserve_standard_streams();
  try {
    if (wants_help(argc, argv)) {
      std::printf("usage: zelvo-agent [-h] [--port PORT]\n");
      return finish_standard_output("zelvo-agent", 0);
    }
    long long port = port_from_arguments(argc, argv);
    std::printf("🟢 ZELVO 硬件检测 Agent v2.0 (端口 %lld)\n", port);
    std::printf("   端点: http://localhost:%lld/detect\n", port);
    std::printf("   按 Ctrl+C 停止\n");
    std::fflush(stdout);

    StopSignals signals;
    auto server = device::start_agent_service(port, stored_origins());
    signals.wait();
    std::printf("\n🔴 Agent 已停止\n");
    server->shutdown();
    return finish_standard_output("zelvo-agent", 0);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "zelvo-agent: error: %s\n", e.what());
    return 1;
  }
}

}  // namespace zelvo::cli
