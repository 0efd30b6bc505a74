#include "support/e2e.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zelvo::test {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
    read = fds[0];
    write = fds[1];
  }
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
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

  std::vector<char*> argv{const_cast<char*>(options.program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  Pipe out, err;
  std::optional<Pipe> in;
  if (options.stdin_text) in.emplace();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in)
    posix_spawn_file_actions_adddup2(&actions, in->read, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_fd(out.write);
  close_fd(err.write);
  if (in) close_fd(in->read);
  if (rc != 0) {
    close_fd(out.read);
    close_fd(err.read);
    if (in) close_fd(in->write);
    errno = rc;
    fail("posix_spawn " + options.program);
  }

  RunResult result;
  std::string_view pending = options.stdin_text ? std::string_view(*options.stdin_text) : "";
  int in_fd = in ? in->write : -1;
  if (in_fd >= 0 && pending.empty()) close_fd(in_fd);
  if (in_fd >= 0) ::fcntl(in_fd, F_SETFL, O_NONBLOCK);

  const auto deadline = Clock::now() + options.timeout;
  const auto grace = std::chrono::milliseconds(200);
  std::optional<Clock::time_point> exited_at;
  int wait_status = 0;

  for (;;) {
    if (!exited_at && ::waitpid(pid, &wait_status, WNOHANG) == pid) exited_at = Clock::now();
    if (!exited_at && Clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &wait_status, 0);
      result.timed_out = true;
      exited_at = Clock::now();
    }
    bool open_outputs = out.read >= 0 || err.read >= 0;
    if (exited_at && (!open_outputs || Clock::now() >= *exited_at + grace)) break;

    pollfd fds[3];
    nfds_t n = 0;
    if (out.read >= 0) fds[n++] = {out.read, POLLIN, 0};
    if (err.read >= 0) fds[n++] = {err.read, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (::poll(fds, n, 20) < 0 && errno != EINTR) fail("poll");

    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = ::write(in_fd, pending.data(), pending.size());
        if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) close_fd(in_fd);
        continue;
      }
      char buf[8192];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      std::string& sink = fds[i].fd == out.read ? result.out : result.err;
      if (r > 0) {
        sink.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        close_fd(fds[i].fd == out.read ? out.read : err.read);
      }
    }
  }
  close_fd(out.read);
  close_fd(err.read);
  close_fd(in_fd);

  if (WIFEXITED(wait_status)) result.exit_status = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) result.term_signal = WTERMSIG(wait_status);
  return result;
}

}  // namespace zelvo::test
