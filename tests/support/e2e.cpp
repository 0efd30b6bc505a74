#include "support/e2e.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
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

namespace detail {

void die_with_parent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
}

void await_exec(pid_t pid, int report_fd, const std::string& program) {
  if (pid < 0) {
    int err = errno;
    ::close(report_fd);
    errno = err;
    fail("fork " + program);
  }
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(report_fd, &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(report_fd);
  if (n <= 0) return;  // closed by the exec
  ::waitpid(pid, nullptr, 0);
  errno = child_errno;
  fail("exec " + program);
}

}  // namespace detail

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

  Pipe out, err;
  std::optional<Pipe> in;
  if (options.stdin_text) in.emplace();
  const int in_read = in ? in->read : -1;

  pid_t pid = -1;
  try {
    pid = spawn_process(argv, env_strings, [&] {
      ::setpgid(0, 0);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
      sigset_t empty;
      sigemptyset(&empty);
      ::sigprocmask(SIG_SETMASK, &empty, nullptr);
      if (in_read >= 0)
        ::dup2(in_read, 0);
      else if (int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC); null >= 0)
        ::dup2(null, 0);
      ::dup2(out.write, 1);
      ::dup2(err.write, 2);
    });
  } catch (...) {
    close_fd(out.read);
    close_fd(err.read);
    close_fd(out.write);
    close_fd(err.write);
    if (in) {
      close_fd(in->read);
      close_fd(in->write);
    }
    throw;
  }
  close_fd(out.write);
  close_fd(err.write);
  if (in) close_fd(in->read);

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
