#include "base/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/files.h"
#include "support/e2e.h"

namespace zelvo {
namespace {

using namespace std::chrono_literals;
using Outcome = ToolRun::Outcome;

// Fake tools in a temporary directory that comes first on PATH for the test's duration.
class RunToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  void tool(const std::string& name, const std::string& script, mode_t mode = 0755) {
    write_file_atomic(dir_ / name, "#!/bin/sh\n" + script + "\n", mode);
  }

  test::TempDir dir_;
  std::string old_path_;
};

TEST_F(RunToolTest, ExitStatusAndOutput) {
  const struct {
    const char* name;
    const char* script;
    int status;
    const char* output;
  } cases[] = {
      {"ok", "echo hello", 0, "hello\n"},
      {"fails", "echo partial; exit 3", 3, "partial\n"},
      {"crlf", "printf 'a\\r\\nb\\rc\\n\\r\\n'", 0, "a\nb\nc\n\n"},
      {"stderr-ignored", "echo out; echo err >&2", 0, "out\n"},
      {"silent", "exit 0", 0, ""},
      {"utf8", "printf '显卡 ✅\\n'", 0, "显卡 ✅\n"},
  };
  for (const auto& c : cases) {
    tool(c.name, c.script);
    ToolRun run = run_tool({c.name}, 10s);
    EXPECT_EQ(run.outcome, Outcome::Finished) << c.name;
    EXPECT_EQ(run.exit_status, c.status) << c.name;
    EXPECT_EQ(run.output, c.output) << c.name;
    EXPECT_EQ(run.succeeded(), c.status == 0) << c.name;
  }
}

TEST_F(RunToolTest, ArgumentsPassWithoutAShell) {
  tool("args", "printf '%s|' \"$@\"");
  ToolRun run = run_tool({"args", "a b", "$HOME", ";", "*", ""}, 10s);
  EXPECT_EQ(run.output, "a b|$HOME|;|*||");
}

TEST_F(RunToolTest, LargeOutputIsReadWhole) {
  tool("big", "head -c 300000 /dev/zero | tr '\\0' x");
  ToolRun run = run_tool({"big"}, 30s);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.output, std::string(300000, 'x'));
}

TEST_F(RunToolTest, SignalEndedToolHasNoExitStatus) {
  tool("killed", "kill -9 $$");
  ToolRun run = run_tool({"killed"}, 10s);
  EXPECT_EQ(run.outcome, Outcome::Finished);
  EXPECT_EQ(run.exit_status, -1);
  EXPECT_FALSE(run.succeeded());
}

TEST_F(RunToolTest, MissingAndUnstartableTools) {
  ToolRun missing = run_tool({"zelvo-no-such-tool-here"}, 5s);
  EXPECT_EQ(missing.outcome, Outcome::Missing);
  EXPECT_FALSE(missing.error.empty());

  EXPECT_EQ(run_tool({}, 5s).outcome, Outcome::Missing);
  EXPECT_EQ(run_tool({""}, 5s).outcome, Outcome::Missing);

  tool("not-executable", "echo never", 0644);
  ToolRun denied = run_tool({"not-executable"}, 5s);
  EXPECT_EQ(denied.outcome, Outcome::StartFailed);
  EXPECT_FALSE(denied.error.empty());
  EXPECT_FALSE(denied.succeeded());
}

ToolRun run_tool_on_a_loop(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, run_tool_async(argv, limit), boost::asio::use_future);
  io.run();
  return result.get();
}

// Whether a process is gone: no such process, or one that has ended and waits to be reaped.
bool gone(pid_t pid) {
  for (int i = 0; i < 250; ++i) {
    if (test::process_ended(pid)) return true;
    ::usleep(20000);
  }
  return false;
}

TEST_F(RunToolTest, BothRunnersGiveTheSameOutcomes) {
  tool("ok", "printf 'a\\r\\nb'; exit 3");
  tool("not-executable", "echo never", 0644);
  const size_t fds = test::open_fd_count();
  for (auto runner : {&run_tool, &run_tool_on_a_loop}) {
    ToolRun ok = runner({"ok"}, 10s);
    EXPECT_EQ(ok.outcome, Outcome::Finished);
    EXPECT_EQ(ok.exit_status, 3);
    EXPECT_EQ(ok.output, "a\nb");
    EXPECT_EQ(runner({"zelvo-no-such-tool-here"}, 5s).outcome, Outcome::Missing);
    EXPECT_EQ(runner({"not-executable"}, 5s).outcome, Outcome::StartFailed);
  }
  EXPECT_EQ(test::open_fd_count(), fds) << "a run left a descriptor open";
}

// A tool that overruns is killed with everything it started: its process group goes.
TEST_F(RunToolTest, HangingToolIsKilledAtItsLimit) {
  const std::string pid_file = (dir_ / "pid").string();
  const struct {
    const char* name;
    std::string script;
  } cases[] = {
      {"hangs", "echo $$ > " + pid_file + "; echo started; exec sleep 60"},
      {"hangs-closed", "echo $$ > " + pid_file + "; exec >/dev/null; exec sleep 60"},
      {"leaves-a-grandchild", "sleep 60 & echo $! > " + pid_file + "; wait"},
      {"grandchild-holds-the-output", "(exec sleep 60) & echo $! > " + pid_file + "; exit 0"},
  };
  const size_t fds = test::open_fd_count();
  for (auto runner : {&run_tool, &run_tool_on_a_loop}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (runner == &run_tool ? " (blocking)" : " (on a loop)"));
      ::unlink(pid_file.c_str());
      tool(c.name, c.script);
      ToolRun run = runner({c.name}, 300ms);
      EXPECT_EQ(run.outcome, Outcome::TimedOut);
      EXPECT_FALSE(run.succeeded());
      EXPECT_FALSE(run.error.empty());
      std::ifstream in(pid_file);
      pid_t pid = 0;
      ASSERT_TRUE(in >> pid);
      EXPECT_TRUE(gone(pid)) << "process " << pid << " left running";
    }
  }
  EXPECT_EQ(test::open_fd_count(), fds) << "a run left a descriptor open";
}

// A probe nobody waits for any more: the watch kills the running tool's group instead of
// sitting out its limit, and the thread's later runs end at once without starting anything.
TEST_F(RunToolTest, AWatchedRunEndsWhenItsCallerIsGone) {
  const std::string pid_file = (dir_ / "pid").string();
  tool("hangs", "echo $$ > " + pid_file + "; exec sleep 60");
  tool("starts", "echo $$ > " + pid_file + "; echo ran");
  std::atomic<bool> dropped = false;
  std::thread dropper([&] {
    std::this_thread::sleep_for(200ms);
    dropped = true;
  });
  ToolRun first, second;
  {
    const ToolWatch watch([&] { return dropped.load(); });
    first = run_tool({"hangs"}, 120s);
    ::unlink(pid_file.c_str());
    second = run_tool({"starts"}, 120s);
  }
  dropper.join();
  EXPECT_EQ(first.outcome, Outcome::TimedOut);
  EXPECT_NE(first.error.find("已放弃"), std::string::npos) << first.error;
  EXPECT_EQ(second.outcome, Outcome::TimedOut);
  EXPECT_FALSE(std::filesystem::exists(pid_file)) << "a dropped thread started a tool";
  // Without a watch, runs go on as before.
  EXPECT_TRUE(run_tool({"starts"}, 5s).succeeded());
}

TEST(Newlines, Normalised) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},           {"a\r\nb", "a\nb"},   {"a\rb", "a\nb"},
      {"\r\r\n", "\n\n"}, {"a\n\rb", "a\n\nb"}, {"x\r", "x\n"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalise_newlines(in), out);
}

}  // namespace
}  // namespace zelvo
