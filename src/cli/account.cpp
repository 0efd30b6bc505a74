// login and logout: obtaining a token from the platform and keeping it in config.json.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include "api/answer.h"
#include "api/login.h"
#include "api/paths.h"
#include "api/session.h"
#include "base/console.h"
#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "base/exit_status.h"
#include "cli/commands.h"
#include "cli/messages.h"
#include "store/files.h"

namespace zelvo::cli {

namespace {

// Telling the platform about a logout is a courtesy; the local logout never waits long.
constexpr std::chrono::seconds LOGOUT_TIMEOUT{5};

// The platform refused the login and said why.
struct LoginRejected {
  std::string detail;
};

bool given(const std::optional<std::string>& option) {
  return option && !option->empty();
}

std::string read_stdin_line() {
  std::string line;
  if (!std::getline(std::cin, line)) throw std::runtime_error("等待输入时输入已结束");
  if (!line.empty() && line.back() == '\r') line.pop_back();  // a line typed on Windows
  return line;
}

void show_prompt(std::string_view prompt_markup) {
  console::out().write(console::markup(prompt_markup));
  std::fflush(stdout);
}

std::string ask(std::string_view prompt_markup) {
  show_prompt(prompt_markup);
  return read_stdin_line();
}

// The terminal whose echo is switched off while a secret is typed, so that a signal that
// ends the process does not leave the user's shell without echo.
int g_tty = -1;
termios g_tty_saved;

extern "C" void restore_tty_and_reraise(int sig) {
  ::tcsetattr(g_tty, TCSAFLUSH, &g_tty_saved);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// One line typed on the terminal with echo off.
std::string read_hidden_from_tty() {
  const UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  const int fd = tty ? tty.get() : STDIN_FILENO;

  termios saved{};
  const bool quiet = ::tcgetattr(fd, &saved) == 0;
  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  struct sigaction previous[4];
  if (quiet) {
    g_tty = fd;
    g_tty_saved = saved;
    struct sigaction restore {};
    restore.sa_handler = restore_tty_and_reraise;
    sigemptyset(&restore.sa_mask);
    for (int i = 0; i < 4; ++i) ::sigaction(signals[i], &restore, &previous[i]);
    termios silent = saved;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fd, TCSAFLUSH, &silent);
  }

  std::string line;
  bool got_any = false, failed = false;
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    got_any = true;
    if (c == '\n') break;
    line += c;
  }

  if (quiet) {
    ::tcsetattr(fd, TCSAFLUSH, &saved);
    for (int i = 0; i < 4; ++i) ::sigaction(signals[i], &previous[i], nullptr);
    g_tty = -1;
    (void)!::write(fd, "\n", 1);  // the Enter that was not echoed
  }
  if (failed || !got_any) throw std::runtime_error("等待输入时输入已结束");
  return line;
}

// A secret: typed on the terminal without echo, or one line of standard input when that
// is not a terminal (a script piping the answer in).
std::string ask_hidden(std::string_view prompt_markup) {
  show_prompt(prompt_markup);
  if (!::isatty(STDIN_FILENO)) return read_stdin_line();
  return read_hidden_from_tty();
}

std::string_view server_problem_text(url::ServerProblem problem) {
  using P = url::ServerProblem;
  switch (problem) {
    case P::scheme:
      return msg::SERVER_SCHEME;
    case P::invalid:
      return msg::SERVER_INVALID;
    case P::control:
      return msg::SERVER_CONTROL;
    case P::blank:
      return msg::SERVER_BLANK;
    case P::userinfo:
      return msg::SERVER_USERINFO;
    case P::query:
      return msg::SERVER_QUERY;
    case P::fragment:
      return msg::SERVER_FRAGMENT;
    case P::no_host:
      return msg::SERVER_NO_HOST;
    case P::bracketed:
      return msg::SERVER_BRACKETED;
    case P::port:
      return msg::SERVER_PORT;
    case P::host:
      return msg::SERVER_HOST;
    case P::none:
      break;
  }
  return {};
}

// Trailing slashes go; an address that names no scheme is taken as a host for HTTPS.
// Nothing else is touched: the address is stored and shown as typed. One that could not
// be asked as it stands (another scheme, a user and password, a query or fragment that the
// paths would be put after, blanks, controls, a host that is no host) is refused here,
// before anything is asked or sent.
std::string normalise_server(std::string typed) {
  std::string server = url::normalise_server(std::move(typed));
  if (const url::ServerProblem problem = url::check_server(server); problem != url::ServerProblem::none) {
    console::out().print(msg::BAD_SERVER, url::without_userinfo(server), server_problem_text(problem));
    throw ExitStatus{1};
  }
  return server;
}

// A token that could be sent back in a header: not empty, no control character.
bool usable_token(std::string_view token) {
  if (token.empty()) return false;
  for (size_t at = 0; at < token.size();) {
    const Utf8Char ch = decode_utf8(token, at);
    if (ch.size == 0 || ch.code < 0x20 || (ch.code >= 0x7F && ch.code <= 0x9F)) return false;
    at += ch.size;
  }
  return true;
}

std::string request_token(const std::string& server, const std::string& username, const std::string& password,
                          std::chrono::seconds time_limit) {
  std::string text;
  try {
    text = api::login(server, username, password, time_limit).token;
  } catch (const api::PlatformError& e) {
    throw LoginRejected{e.what()};
  }
  // Nothing would work with it afterwards: every request would be refused or not sent.
  if (!usable_token(text)) throw LoginRejected{"服务器返回的令牌无效 (为空或含控制字符)"};
  return text;
}

// The password: the option, else ZELVO_PASSWORD (which, unlike an argument, other users
// cannot read in the process list), else asked for (or read from standard input when that
// is not a terminal).
std::string password_of(const LoginOptions& options) {
  if (given(options.password)) return *options.password;
  if (const char* env = std::getenv("ZELVO_PASSWORD"); env && *env) return env;
  return ask_hidden("[bold]🔑 密码: [/]");
}

// Asks the platform to drop the stored token, so that it stops working there too. The
// answer: empty when that went well, else why not. A damaged or partial login has nothing
// that could be sent.
std::string tell_platform_of_logout() {
  store::Login login;
  try {
    login = store::load_login();
  } catch (const std::exception&) {
    return {};
  }
  const api::Session session{!login.server.empty() ? login.server : login.server_url, login.token};
  if (session.server.empty() || !login.logged_in()) return {};
  try {
    http::Response resp = api::exchange(
        session, {.method = "POST", .path = api::path::LOGOUT, .body = "{}", .timeout = LOGOUT_TIMEOUT});
    if (resp.status >= 200 && resp.status < 300) return {};
    return fmt::format("HTTP {}", resp.status);
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

void cmd_login(const LoginOptions& options, std::chrono::seconds time_limit) {
  auto& con = console::out();
  print_logo();

  std::string server =
      normalise_server(given(options.server) ? *options.server : ask("[bold]🔗 服务器地址: [/]"));
  std::string username = given(options.username) ? *options.username : ask("[bold]👤 用户名: [/]");
  std::string password = password_of(options);

  con.print("\n⏳ 正在连接到 {}...", server);
  try {
    std::string token = request_token(server, username, password, time_limit);
    store::Login login{.server = server, .token = token, .username = username};
    if (given(options.upstream_url)) {
      login.upstream.url = *options.upstream_url;
      login.upstream.key =
          given(options.upstream_key) ? *options.upstream_key : ask_hidden("[dim]上游API Key: [/]");
    }
    store::save_login(login);
  } catch (const LoginRejected& e) {
    con.print("[bold red]❌ 登录失败: {}[/]", e.detail);
    throw ExitStatus{1};
  } catch (const http::ConnectError& e) {
    con.print("[bold red]❌ 无法连接到服务器: {}[/]", server);
    con.print("[dim]   原因: {}[/]", e.what());
    throw ExitStatus{1};
  } catch (const std::exception& e) {
    con.print("[bold red]❌ 错误: {}[/]", e.what());
    throw ExitStatus{1};
  }

  con.print("\n[bold green]✅ 登录成功！[/]");
  con.print("   用户名: [cyan]{}[/]", username);
  con.print("   服务器: [cyan]{}[/]", server);
  con.print("\n   💡 运行 [bold]zelvo start[/] 开始贡献算力！");
  con.print("   💡 运行 [bold]zelvo forge list[/] 进入超算工坊！");
}

void cmd_logout() {
  auto& con = console::out();
  const std::string not_told = tell_platform_of_logout();
  remove_file(store::CONFIG_FILE.path());
  con.print("[bold green]✅ 已退出登录[/]");
  if (!not_told.empty()) con.print("[dim]   未能通知服务器 (本地已退出): {}[/]", not_told);
  // A running worker keeps the token it was started with; once the platform has ended
  // that token, the worker's heartbeats are refused and it stops by itself.
  if (const std::optional<pid_t> pid = store::running_worker_pid()) {
    if (not_told.empty())
      con.print(
          "[yellow]⚠️  Worker 仍在运行 (PID "
          "{})，它的登录已在服务器上失效，平台拒绝后会自行停止；"
          "用 zelvo stop 可立即停止[/]",
          *pid);
    else
      con.print(
          "[yellow]⚠️  Worker 仍在运行 (PID "
          "{})，会继续使用原来的登录，直到它被停止[/]",
          *pid);
  }
}

}  // namespace zelvo::cli
