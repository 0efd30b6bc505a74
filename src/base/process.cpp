#include "base/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/files.h"

extern char** environ;

namespace zelvo {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::string normalise_newlines(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

namespace {

struct StartedTool {
  pid_t pid;        // the leader of the tool's own process group
  UniqueFd output;  // the read end of its standard output
};

// Starts the tool; on failure records the outcome in `run` and returns nullopt.
std::optional<StartedTool> start_tool(const std::vector<std::string>& argv, ToolRun& run) {
  if (argv.empty() || argv[0].empty()) {
    run.outcome = ToolRun::Outcome::Missing;
    run.error = "no program named";
    return std::nullopt;
  }
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    run.outcome = ToolRun::Outcome::StartFailed;
    run.error = std::strerror(errno);
    return std::nullopt;
  }
  // Both ends are close-on-exec: the tool gets the write end only as its dup'ed output.
  UniqueFd output(pipefd[0]), input(pipefd[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, input.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Its own process group, so a time-out can end the tool together with its children.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  input.reset();  // then the tool holds the only write end, and its exit ends the output
  if (rc != 0) {
    run.outcome = rc == ENOENT ? ToolRun::Outcome::Missing : ToolRun::Outcome::StartFailed;
    run.error = std::string(std::strerror(rc)) + ": '" + argv[0] + "'";
    return std::nullopt;
  }
  return StartedTool{pid, std::move(output)};
}

// Ends the tool with everything it started, and reaps it.
void kill_tool(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  wait_child(pid);
}

void time_out(ToolRun& run, const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  run.outcome = ToolRun::Outcome::TimedOut;
  run.error = "命令 '" + argv[0] + "' 超时 (" + std::to_string(limit.count() / 1000.0) + " 秒)";
}

void finish(ToolRun& run, int status, const std::string& raw) {
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.output = normalise_newlines(raw);
}

// Owns a started tool in a coroutine: whatever way the coroutine leaves (a time-out, a
// cancellation), the tool's process group is ended and the tool reaped.
class ToolGuard {
 public:
  explicit ToolGuard(pid_t pid) : pid_(pid) {}
  ~ToolGuard() {
    if (pid_ > 0) kill_tool(pid_);
  }
  ToolGuard(const ToolGuard&) = delete;
  ToolGuard& operator=(const ToolGuard&) = delete;

  // The tool's status once it has exited, and then it is reaped; nullopt while it runs.
  std::optional<int> try_reap() {
    std::optional<int> status = wait_child(pid_, WNOHANG);
    if (status) pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

asio::awaitable<void> read_to_end(asio::posix::stream_descriptor& pipe, std::string& out) {
  boost::system::error_code ec;
  co_await asio::async_read(pipe, asio::dynamic_buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  // End of file is the normal end; any other read error just ends the output here.
}

}  // namespace

asio::awaitable<ToolRun> run_tool_async(std::vector<std::string> argv, std::chrono::milliseconds limit) {
  ToolRun run;
  auto started = start_tool(argv, run);
  if (!started) co_return run;
  ToolGuard tool(started->pid);

  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor pipe(executor, started->output.release());  // closes it from here on
  asio::steady_timer deadline(executor, limit);
  std::string raw;
  auto first = co_await (read_to_end(pipe, raw) || deadline.async_wait(asio::use_awaitable));
  if (first.index() == 1) {  // overran: the guard ends the tool's group on the way out
    time_out(run, argv, limit);
    co_return run;
  }

  // The output is complete; give the tool the rest of its time to exit.
  std::optional<int> status;
  asio::steady_timer tick(executor);
  while (!(status = tool.try_reap())) {
    if (std::chrono::steady_clock::now() >= deadline.expiry()) {
      time_out(run, argv, limit);
      co_return run;
    }
    tick.expires_after(std::chrono::milliseconds(2));
    co_await tick.async_wait(asio::use_awaitable);
  }
  finish(run, *status, raw);
  co_return run;
}

namespace {

// What this thread's blocking tool runs watch (ToolWatch); none by default.
thread_local const std::function<bool()>* watched = nullptr;

bool dropped() {
  return watched != nullptr && (*watched)();
}

ToolRun dropped_run(const std::vector<std::string>& argv) {
  ToolRun run;
  run.outcome = ToolRun::Outcome::TimedOut;
  run.error = "命令 '" + argv[0] + "' 已放弃";
  return run;
}

}  // namespace

ToolWatch::ToolWatch(std::function<bool()> dropped) : dropped_(std::move(dropped)), outer_(watched) {
  watched = &dropped_;
}

ToolWatch::~ToolWatch() {
  watched = outer_;
}

ToolRun run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  if (!argv.empty() && dropped()) return dropped_run(argv);
  asio::io_context io;
  asio::cancellation_signal cancel;
  auto result = asio::co_spawn(io, run_tool_async(argv, limit),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  if (watched == nullptr) {
    io.run();
  } else {
    // Look at the watch a few times a second; a cancelled run kills the tool's group.
    bool cancelled = false;
    while (io.run_for(std::chrono::milliseconds(20)), !io.stopped()) {
      if (!cancelled && dropped()) {
        cancel.emit(asio::cancellation_type::terminal);
        cancelled = true;
      }
    }
  }
  try {
    return result.get();
  } catch (const boost::system::system_error&) {
    if (dropped()) return dropped_run(argv);
    throw;
  }
}

std::optional<int> wait_child(pid_t pid, int options) {
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, options)) < 0 && errno == EINTR) {
  }
  if (r == 0) return std::nullopt;  // still running
  return r == pid ? status : 0;
}

}  // namespace zelvo
