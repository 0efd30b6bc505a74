#include <charconv>
#include <climits>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "base/console.h"
#include "base/std_streams.h"
#include "base/stop_signals.h"
#include "cli/commands.h"
#include "device/agent.h"
#include "store/files.h"

namespace zelvo::cli {

namespace {

// "--port=N" or "--port N" at the start of the line chooses the port; anything else
// keeps the default.
long long port_from_arguments(int argc, char** argv) {
  std::string_view arg = argc > 1 ? argv[1] : "", text;
  if (arg == "--port" && argc > 2)
    text = argv[2];
  else if (arg.starts_with("--port="))
    text = arg.substr(7, arg.find('=', 7) - 7);  // up to a second '=', if any
  else
    return device::AGENT_DEFAULT_PORT;
  if (text.starts_with('+')) text.remove_prefix(1);  // one sign, as strtol allows
  long long port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (end != text.data() + text.size()) return device::AGENT_DEFAULT_PORT;
  if (ec == std::errc::result_out_of_range) return LLONG_MAX;  // refused when binding
  return ec == std::errc() ? port : device::AGENT_DEFAULT_PORT;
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

// Serves the agent on `server` (bound now when none is given) until SIGINT or SIGTERM asks
// it to stop; `say_stopped` tells the user before the last answers are finished.
void serve_until_stopped(long long port, std::unique_ptr<device::AgentServer> server,
                         const std::function<void()>& say_stopped) {
  boost::asio::io_context io;
  StopSignals stop(io);
  if (!server) server = device::bind_agent_service(port);
  device::serve_agent_service(*server, stored_origins());
  stop.wait();
  say_stopped();
  server->shutdown();
}

}  // namespace

void cmd_agent(long long port) {
  auto& out = console::out();
  print_logo();
  if (port == 0) port = device::AGENT_DEFAULT_PORT;
  device::check_agent_port(port);
  out.print(console::markup("[bold]🟢 启动 ZELVO 硬件检测 Agent 服务...[/]"));
  out.print("   端口: [cyan]{}[/]", port);
  out.print("   端点: [cyan]http://localhost:{}/detect[/]", port);
  out.print(console::Text(""));
  out.print(console::Text("   浏览器打开 ZELVO 平台网页后，点击「检测设备」即可自动获取100%精确硬件信息"));
  out.print(console::markup("   按 [bold]Ctrl+C[/] 停止服务"));
  out.print(console::Text(""));
  std::fflush(stdout);
  serve_until_stopped(port, nullptr, [&] {
    out.print(console::markup("\n[bold yellow]🔴 Agent 已停止[/]"));
    std::fflush(stdout);
  });
}

int agent_main(int argc, char** argv) {
  reserve_standard_streams();
  try {
    if (wants_help(argc, argv)) {
      std::printf("usage: zelvo-agent [-h] [--port PORT]\n");
      return finish_standard_output("zelvo-agent", 0);
    }
    long long port = port_from_arguments(argc, argv);
    device::check_agent_port(port);
    // A port the system chooses is known once bound: the banner shows that one.
    std::unique_ptr<device::AgentServer> server;
    if (port == 0) {
      server = device::bind_agent_service(0);
      port = server->port();
    }
    std::printf("🟢 ZELVO 硬件检测 Agent v2.0 (端口 %lld)\n", port);
    std::printf("   端点: http://localhost:%lld/detect\n", port);
    std::printf("   按 Ctrl+C 停止\n");
    std::fflush(stdout);
    serve_until_stopped(port, std::move(server), [] { std::printf("\n🔴 Agent 已停止\n"); });
    return finish_standard_output("zelvo-agent", 0);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "zelvo-agent: error: %s\n", e.what());
    return 1;
  }
}

}  // namespace zelvo::cli
