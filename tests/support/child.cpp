#include "support/child.h"

#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>
#include <fstream>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zelvo::test {

namespace {

[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The descriptors the child's standard streams come from, and the test's ends of the pipes.
// All are close-on-exec; whatever is still open is closed on destruction.
struct Plumbing {
  int child[3] = {-1, -1, -1};
  int parent[3] = {-1, -1, -1};

  ~Plumbing() {
    for (int i = 0; i < 3; ++i) {
      // The child's error may share its output's descriptor.
      if (i == 2 && child[2] == child[1]) child[2] = -1;
      close_fd(child[i]);
      close_fd(parent[i]);
    }
  }

  void pipe(int stream) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail(errno, "pipe2");
    child[stream] = stream == 0 ? fds[0] : fds[1];
    parent[stream] = stream == 0 ? fds[1] : fds[0];
  }

  void open(int stream, const char* path, int flags) {
    child[stream] = ::open(path, flags | O_CLOEXEC | O_NOCTTY, 0600);
    if (child[stream] < 0) fail(errno, std::string("open ") + path);
  }

  void output(int stream, const Output& to) {
    switch (to.kind) {
      case Output::Inherit:
        break;
      case Output::Pipe:
        pipe(stream);
        break;
      case Output::File:
        open(stream, to.file.c_str(), O_WRONLY | O_CREAT | (to.append ? O_APPEND : O_TRUNC));
        break;
      case Output::SameAsOut:
        child[stream] = child[1];
        break;
    }
  }
};

// In the forked child, so only async-signal-safe calls.
void attach(int fd, int stream) {
  if (fd < 0) return;
  if (fd == stream)
    ::fcntl(fd, F_SETFD, 0);  // already in place: only keep it across the exec
  else
    ::dup2(fd, stream);
}

[[noreturn]] void become(char** argv, char** envp, const int streams[3], pid_t parent, int report) {
  // Killed when the test process dies, so that a crashed test cannot leave it running and
  // hang ctest; gone at once if the test process already is.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  ::setpgid(0, 0);
  // Started as from a shell: nothing ignored or blocked that the test process ignores or
  // blocks (SIGPIPE, say).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int stream = 0; stream < 3; ++stream) attach(streams[stream], stream);
  ::execvpe(argv[0], argv, envp);
  int err = errno;
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const SpawnOptions& options) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (options.env) {
    for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  Plumbing plumbing;
  if (options.pipe_in)
    plumbing.pipe(0);
  else
    plumbing.open(0, "/dev/null", O_RDONLY);
  plumbing.output(1, options.out);
  plumbing.output(2, options.err);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) fail(errno, "pipe2");
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) become(args.data(), options.env ? envp.data() : environ, plumbing.child, parent, report[1]);
  const int fork_errno = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    fail(fork_errno, "fork " + argv.at(0));
  }
  // The report pipe closes with the exec; before that, the child writes why it failed.
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n > 0) {
    ::waitpid(pid, nullptr, 0);
    fail(child_errno, "exec " + argv.at(0));
  }
  pid_ = pid;
  std::swap(in_, plumbing.parent[0]);
  std::swap(out_, plumbing.parent[1]);
  std::swap(err_, plumbing.parent[2]);
}

Child::~Child() {
  release();
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
  }
  return *this;
}

void Child::release() {
  if (pid_ > 0 && !status_) kill();
  pid_ = -1;
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

void Child::close_in() {
  close_fd(in_);
}

void Child::close_out() {
  close_fd(out_);
}

void Child::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Child::poll() {
  int status = 0;
  if (pid_ > 0 && !status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
  return status_;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!poll() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return poll();
}

int Child::wait() {
  int status = 0;
  if (pid_ > 0 && !status_) {
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
  }
  return status_.value_or(-1);
}

int Child::kill() {
  if (pid_ > 0 && !status_) ::kill(-pid_, SIGKILL);
  return wait();
}

bool process_ended(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t name_end = line.rfind(')');  // the name in parentheses may hold anything
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'Z';
}

}  // namespace zelvo::test
