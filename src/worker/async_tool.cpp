#include "worker/async_tool.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

extern char** environ;

namespace zelvo::worker {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Owns a started child: whatever way the coroutine leaves, the child is ended and reaped.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Whether the child has exited; reaps it when it has.
  bool try_reap() {
    if (pid_ <= 0) return true;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      pid_ = -1;
      return true;
    }
    return false;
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

asio::awaitable<std::optional<std::string>> tool_output_async(std::vector<std::string> argv,
                                                               std::chrono::milliseconds limit) {
  if (argv.empty()) co_return std::nullopt;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) co_return std::nullopt;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    co_return std::nullopt;
  }
  Child child(pid);

  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor pipe(executor, fds[0]);
  asio::steady_timer deadline(executor, limit);
  std::string output;
  auto first = co_await (read_to_end(pipe, output) || deadline.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return std::nullopt;  // overran: the child is killed on the way out

  // The output is complete; give the child the rest of its time to exit.
  asio::steady_timer tick(executor);
  while (!child.try_reap()) {
    if (std::chrono::steady_clock::now() >= deadline.expiry()) co_return std::nullopt;
    tick.expires_after(std::chrono::milliseconds(10));
    co_await tick.async_wait(asio::use_awaitable);
  }
  co_return output;
}

}  // namespace zelvo::worker
