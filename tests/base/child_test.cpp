// The helper every test starts its programs with: if it leaked a process, passed on an
// ignored signal or lost an output, the suites that rely on it would test the wrong thing.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "support/child.h"
#include "support/e2e.h"

namespace zelvo::test {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Everything the child writes to the pipe until it closes it (or 10 s pass).
std::string read_to_end(int fd) {
  std::string text;
  pollfd p{fd, POLLIN, 0};
  char buf[256];
  ssize_t n = 1;
  while (n > 0 && ::poll(&p, 1, 10000) > 0) {
    n = ::read(fd, buf, sizeof buf);
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

TEST(Child, StartsWithItsOwnEnvironmentOutputsAndDefaultSignals) {
  TempDir dir;
  std::signal(SIGPIPE, SIG_IGN);  // as run_program leaves the test process
  const std::string script = "echo \"[$HOME]\"; echo oops >&2; kill -PIPE $$; echo survived";
  Child child({"sh", "-c", script}, {.env = std::vector<std::string>{"HOME=/nowhere"},
                                     .out = {Output::File, dir / "log"},
                                     .err = {Output::SameAsOut}});
  std::optional<int> status = child.wait_for(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGPIPE) << "an ignored SIGPIPE was passed on";
  EXPECT_EQ(read_file(dir / "log"), "[/nowhere]\noops\n");

  Child appended({"sh", "-c", "echo more; echo err >&2"},
                 {.out = {Output::File, dir / "log", true}, .err = {Output::Pipe}});
  EXPECT_EQ(read_to_end(appended.err()), "err\n");
  EXPECT_EQ(appended.wait(), 0);
  EXPECT_EQ(read_file(dir / "log"), "[/nowhere]\noops\nmore\n");
}

TEST(Child, ProgramThatCannotStartThrows) {
  TempDir dir;
  for (std::string program : {std::string("zelvo-no-such-program"), (dir / "missing").string()}) {
    try {
      Child child({program});
      ADD_FAILURE() << program << " started";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), ENOENT);
      EXPECT_THAT(e.what(), HasSubstr(program));
    }
  }
}

// A deadline leaves the child running; going away kills it and what it started.
TEST(Child, WaitsWithADeadlineAndKillsItsGroupOnTheWayOut) {
  pid_t grandchild = -1;
  {
    Child child({"sh", "-c", "sleep 60 & echo $!; wait"}, {.out = {Output::Pipe}});
    std::string line;
    char c;
    while (::read(child.out(), &c, 1) == 1 && c != '\n') line += c;
    grandchild = std::stoi(line);
    EXPECT_FALSE(child.wait_for(50ms));
    EXPECT_FALSE(child.poll());
  }
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!process_ended(grandchild) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_ended(grandchild)) << "a process the child started outlived it";

  Child killed({"sleep", "60"});
  int status = killed.kill();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(killed.poll(), status);
}

}  // namespace
}  // namespace zelvo::test
