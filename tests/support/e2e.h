// Running the built programs from tests: a fresh HOME, a chosen environment, optional
// standard input, captured output and exit status, and a time limit.
//
//   zelvo::test::TempDir home;
//   auto r = zelvo::test::run_zelvo({"login", "-s", stub.url()},
//                                   {.home = home.path(), .stdin_text = "alice\nsecret\n"});
//   EXPECT_EQ(r.exit_status, 0);
//   EXPECT_THAT(r.out, HasSubstr("登录成功"));
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

extern char** environ;

namespace zelvo::test {

namespace detail {
// In a forked child: the child gets SIGKILL when the test process dies, so a crashed test
// cannot leave it running and hang ctest; exits at once if the parent is already gone.
void die_with_parent(pid_t parent);
// In the parent: waits until the child has exec'd (the close-on-exec pipe closes) or
// reported its exec failure, in which case the child is reaped and this throws.
void await_exec(pid_t pid, int report_fd, const std::string& program);
}  // namespace detail

// Forks and execs argv[0] (a path) with `env` ("NAME=value"; nullopt: this process's
// environment). `setup` runs in the child before the exec and may only make
// async-signal-safe calls (dup2, open, close, setpgid, sigaction). The child dies with the
// test process. Throws when the program cannot be executed.
template <typename Setup>
pid_t spawn_process(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env,
                    Setup setup) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char** child_env = env ? envp.data() : environ;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    detail::die_with_parent(parent);
    setup();
    ::execve(args[0], args.data(), child_env);
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  detail::await_exec(pid, report[0], argv.at(0));
  return pid;
}

// A new empty directory under $TMPDIR (else /tmp), removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// How many descriptors this process has open: compared before and after an operation, it
// shows one that was left open.
inline size_t open_fd_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

struct RunOptions {
  // HOME of the child. Required in spirit: a test never runs the program on the real home.
  std::filesystem::path home{};
  // The child's environment is PATH (inherited), HOME and these, nothing else; an entry
  // named PATH or HOME replaces the inherited value. Useful: {"COLUMNS", "120"},
  // {"PATH", fake_tools + ":" + getenv("PATH")}.
  std::vector<std::pair<std::string, std::string>> env{};
  // Written to the child's standard input through a pipe, which is then closed (end of
  // input). nullopt: standard input is /dev/null.
  std::optional<std::string> stdin_text{};
  // After this the child's whole process group is killed and timed_out is set.
  std::chrono::milliseconds timeout{60000};
  // The program to run; the built zelvo unless set (ZELVO_AGENT_BIN for the agent).
  std::string program = ZELVO_BIN;
};

struct RunResult {
  int exit_status = -1;  // the exit code; -1 when the child did not exit normally
  int term_signal = 0;   // the signal that ended it, else 0
  bool timed_out = false;
  std::string out;  // standard output, bytes as written
  std::string err;  // standard error
};

// Runs `options.program` with `args` (argv[0] excluded) in its own process group and waits
// for it to end. Output is collected until the child has exited and its pipes are closed;
// a background process it leaves behind may keep them open, so collection stops shortly
// after the child itself has exited. Such a process is not killed (except on time-out).
// Ignores SIGPIPE in the calling process, so that a child that stops reading its input
// cannot kill the test; the child gets default signal handling.
RunResult run_program(const std::vector<std::string>& args, const RunOptions& options);

inline RunResult run_zelvo(const std::vector<std::string>& args, const RunOptions& options) {
  return run_program(args, options);
}

}  // namespace zelvo::test
