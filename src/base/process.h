// Running external tools without a shell, with captured output and a time limit.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

namespace zelvo {

struct ToolRun {
  enum class Outcome {
    Finished,     // the tool ran and exited (or was ended by a signal)
    Missing,      // no such program on PATH
    StartFailed,  // the program exists but could not be started (permission, format)
    TimedOut,     // the limit expired; the tool was killed
  };
  Outcome outcome = Outcome::Finished;
  int exit_status = -1;  // the exit code; -1 when the tool did not exit normally
  std::string output;    // standard output, CR LF and lone CR read as LF
  std::string error;     // a description of what went wrong, for Missing/StartFailed/TimedOut

  bool finished() const { return outcome == Outcome::Finished; }
  bool succeeded() const { return finished() && exit_status == 0; }
};

// Runs argv[0] found on PATH with exactly these arguments, in a process group of its own,
// from a coroutine: the event loop keeps turning while the tool works. Standard input is
// empty and standard error is discarded. On a time-out, a cancellation of the coroutine or
// any other way out before the tool has ended, the whole group (the tool and whatever it
// started) is killed.
boost::asio::awaitable<ToolRun> run_tool_async(std::vector<std::string> argv,
                                               std::chrono::milliseconds limit);

// The same run, blocking the caller (on an event loop of its own) for at most about `limit`.
ToolRun run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// While it lives, the blocking run_tool() calls of this thread watch `dropped`: once it says
// true, the running tool's group is killed and later runs end at once, as timed out. So a
// probe nobody waits for any more ends without sitting out its tools' time limits.
class ToolWatch {
 public:
  explicit ToolWatch(std::function<bool()> dropped);
  ~ToolWatch();
  ToolWatch(const ToolWatch&) = delete;
  ToolWatch& operator=(const ToolWatch&) = delete;

 private:
  std::function<bool()> dropped_;
  const std::function<bool()>* outer_;
};

// Reaps the child `pid` and returns its wait status, waiting again when a signal interrupts
// the wait. With WNOHANG in `options` a child still running gives nullopt. A failure (no
// such child of ours, or one already reaped) counts as an end with status 0.
std::optional<int> wait_child(pid_t pid, int options = 0);

// Line ends normalised: CR LF and a lone CR become LF.
std::string normalise_newlines(const std::string& text);

}  // namespace zelvo
