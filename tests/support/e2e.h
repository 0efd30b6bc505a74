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
#include <utility>
#include <vector>

#include "support/child.h"
#include "support/paths.h"

namespace zelvo::test {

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
