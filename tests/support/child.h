// Every program a test starts runs as a Child: in a process group of its own, with default
// signal handling, killed with the test process if that dies first, and killed and reaped
// when the object goes away while it still runs.
//
//   zelvo::test::Child sleeper({"sleep", "30"});
//   EXPECT_FALSE(sleeper.poll());  // still running
//
//   zelvo::test::Child worker({ZELVO_BIN, "start", "-f"},
//                             {.env = env, .out = {Output::File, log}, .err = {Output::SameAsOut}});
//   worker.signal(SIGTERM);
//   std::optional<int> status = worker.wait_for(std::chrono::seconds(100));
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace zelvo::test {

// Where the child's standard output or standard error goes.
struct Output {
  enum Kind {
    Inherit,    // the test process's own
    Pipe,       // a pipe whose reading end the test holds (Child::out(), Child::err())
    File,       // `file`, created with mode 0600 and truncated, or appended to with `append`
    SameAsOut,  // (standard error only) wherever standard output goes
  };
  Kind kind = Inherit;
  std::filesystem::path file{};
  bool append = false;
};

struct SpawnOptions {
  // The child's whole environment as "NAME=value"; nullopt: this process's.
  std::optional<std::vector<std::string>> env{};
  // Standard input is /dev/null unless this asks for a pipe that the test writes to.
  bool pipe_in = false;
  Output out{};
  Output err{};
};

class Child {
 public:
  // Starts argv[0] (a path, or a name looked up on this process's PATH). Throws
  // std::system_error when it cannot be started.
  explicit Child(const std::vector<std::string>& argv, const SpawnOptions& options = {});
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;

  pid_t pid() const { return pid_; }
  // The test's ends of the pipes asked for; -1 otherwise or once closed.
  int in() const { return in_; }
  int out() const { return out_; }
  int err() const { return err_; }
  void close_in();
  void close_out();

  // Sends `sig` to the child alone, unless it has already been reaped.
  void signal(int sig);
  // The wait status (as waitpid gives it) once the child has ended; nullopt while it runs.
  std::optional<int> poll();
  // Waits at most `limit` for the child to end; nullopt when it still runs then.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  int wait();
  // Kills the child's whole process group (unless the child was reaped already) and
  // returns the child's wait status.
  int kill();

 private:
  void release();

  pid_t pid_ = -1;
  std::optional<int> status_;
  int in_ = -1, out_ = -1, err_ = -1;
};

// Whether a process has ended: no such process, or one that waits to be reaped (a zombie,
// as a background worker is until whoever adopted it reaps it).
bool process_ended(pid_t pid);

}  // namespace zelvo::test
