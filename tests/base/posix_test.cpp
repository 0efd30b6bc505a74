// The descriptor and child helpers must ride out signals: a worker catches SIGHUP and
// SIGTERM while it reads, writes and waits, and a lost read or a half-written file follows
// from an interrupted call taken for a failure.
#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/stop_signals.h"

namespace zelvo {
namespace {

using namespace std::chrono_literals;

// Interrupts the thread that made it with SIGUSR1 every few milliseconds, the handler
// installed without SA_RESTART (for the rest of the program), so that every slow call in
// between fails with EINTR.
class Interrupter {
 public:
  Interrupter() : target_(::pthread_self()) {
    static const bool installed = [] {
      struct sigaction sa {};
      sa.sa_handler = [](int) {};
      sigemptyset(&sa.sa_mask);
      return ::sigaction(SIGUSR1, &sa, nullptr) == 0;
    }();
    EXPECT_TRUE(installed);
    thread_ = std::thread([this] {
      while (!done_) {
        ::pthread_kill(target_, SIGUSR1);
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~Interrupter() {
    done_ = true;
    thread_.join();
  }

 private:
  pthread_t target_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(ReadWriteAll, CarryOnThroughInterruptionsAndPartialTransfers) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd in(fds[0]), out(fds[1]);
  // Far more than a pipe holds, so that the writer blocks and is cut short again and again.
  std::string sent(4 << 20, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);
  std::string got;
  bool read_ok = false;
  std::thread reader([&] {
    Interrupter interrupts;
    read_ok = read_all(in.get(), got);
  });
  {
    Interrupter interrupts;
    EXPECT_EQ(write_all(out.get(), sent), sent.size());
  }
  out.reset();
  reader.join();
  EXPECT_TRUE(read_ok);
  EXPECT_TRUE(got == sent) << "read " << got.size() << " of " << sent.size() << " bytes";
}

TEST(ReadWriteAll, FailuresAndTheLimit) {
  std::string got = "kept";
  EXPECT_FALSE(read_all(-1, got));
  EXPECT_EQ(got, "kept");
  EXPECT_EQ(write_all(-1, "x"), 0u);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd in(fds[0]), out(fds[1]);
  ASSERT_EQ(write_all(out.get(), std::string(100, 'a')), 100u);
  got.clear();
  // It stops once past the limit, without waiting for the end that has not come.
  EXPECT_TRUE(read_all(in.get(), got, 10));
  EXPECT_GT(got.size(), 10u);
}

TEST(WaitChild, ReapsThroughInterruptionsAndTellsARunningChild) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd in(fds[0]), out(fds[1]);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    ::close(fds[1]);
    while (::read(fds[0], &c, 1) < 0) {
    }
    ::_exit(7);  // once the parent has closed the pipe
  }
  in.reset();
  EXPECT_EQ(wait_child(child, WNOHANG), std::nullopt);
  std::optional<int> status;
  {
    Interrupter interrupts;
    std::thread release([&] {
      std::this_thread::sleep_for(100ms);
      out.reset();
    });
    status = wait_child(child);
    release.join();
  }
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 7);
  // Reaped: a second wait, like one for a process that is no child of ours, ends at once.
  EXPECT_EQ(wait_child(child), 0);
  EXPECT_EQ(wait_child(1, WNOHANG), 0);
}

TEST(StopSignals, CaughtFromTheMakingToTheEnd) {
  boost::asio::io_context io;
  StopSignals stop(io);
  ::raise(SIGTERM);  // before anyone waits: kept for the wait
  stop.wait();
  ::raise(SIGINT);  // while the program winds down: caught, nothing ends
}

TEST(StopSignals, EverySignalReachesTheHandlerUntilCancelled) {
  boost::asio::io_context io;
  StopSignals stop(io);
  int calls = 0;
  stop.handle([&] {
    if (++calls < 3)
      ::raise(calls == 1 ? SIGINT : SIGTERM);
    else
      stop.cancel();
  });
  ::raise(SIGTERM);
  io.run();  // returns when nothing waits any more
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace zelvo
