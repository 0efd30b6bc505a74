#include "support/e2e.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zelvo::test {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zelvo-test-XXXXXX";
  if (!::mkdtemp(tmpl.data())) fail("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

RunResult run_program(const std::vector<std::string>& args, const RunOptions& options) {
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> env_strings;
  auto set_env = [&](const std::string& name, const std::string& value) {
    for (auto& e : env_strings)
      if (e.compare(0, name.size() + 1, name + "=") == 0) return void(e = name + "=" + value);
    env_strings.push_back(name + "=" + value);
  };
  if (const char* path = std::getenv("PATH")) set_env("PATH", path);
  set_env("HOME", options.home.string());
  for (const auto& [name, value] : options.env) set_env(name, value);

  std::vector<std::string> argv{options.program};
  argv.insert(argv.end(), args.begin(), args.end());

  Child child(argv, {.env = env_strings,
                     .pipe_in = options.stdin_text.has_value(),
                     .out = {Output::Pipe},
                     .err = {Output::Pipe}});
  int out = child.out(), err = child.err();  // -1 once read to the end

  RunResult result;
  std::string_view pending = options.stdin_text ? std::string_view(*options.stdin_text) : "";
  if (pending.empty()) child.close_in();
  if (child.in() >= 0) ::fcntl(child.in(), F_SETFL, O_NONBLOCK);

  const auto deadline = Clock::now() + options.timeout;
  const auto grace = std::chrono::milliseconds(200);
  std::optional<Clock::time_point> exited_at;
  std::optional<int> wait_status;

  for (;;) {
    if (!exited_at && (wait_status = child.poll())) exited_at = Clock::now();
    if (!exited_at && Clock::now() >= deadline) {
      wait_status = child.kill();
      result.timed_out = true;
      exited_at = Clock::now();
    }
    bool open_outputs = out >= 0 || err >= 0;
    if (exited_at && (!open_outputs || Clock::now() >= *exited_at + grace)) break;

    pollfd fds[3];
    nfds_t n = 0;
    if (out >= 0) fds[n++] = {out, POLLIN, 0};
    if (err >= 0) fds[n++] = {err, POLLIN, 0};
    if (child.in() >= 0) fds[n++] = {child.in(), POLLOUT, 0};
    if (::poll(fds, n, 20) < 0 && errno != EINTR) fail("poll");

    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == child.in()) {
        ssize_t w = ::write(child.in(), pending.data(), pending.size());
        if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) child.close_in();
        continue;
      }
      char buf[8192];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      std::string& sink = fds[i].fd == out ? result.out : result.err;
      if (r > 0) {
        sink.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        (fds[i].fd == out ? out : err) = -1;
      }
    }
  }

  if (WIFEXITED(*wait_status)) result.exit_status = WEXITSTATUS(*wait_status);
  if (WIFSIGNALED(*wait_status)) result.term_signal = WTERMSIG(*wait_status);
  return result;
}

}  // namespace zelvo::test
