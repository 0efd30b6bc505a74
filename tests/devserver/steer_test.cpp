// Steering a running worker on the local platform: config and pause reach it and it
// confirms them; while paused it takes no task, after resume it takes tasks again; status
// --json says which. Prints the two figures worth watching: the time from a config change
// to the worker's confirmation, and from a pause to the last task accepted.
#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>
#include <string>
#include <sys/wait.h>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "devserver/devserver_process.h"
#include "support/e2e.h"

namespace zelvo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string TOKEN_PASSWORD = "wonder-land";

RunOptions in_home(const TempDir& home) {
  return {.home = home.path(), .env = {{"COLUMNS", "160"}}};
}

size_t accepted(const std::filesystem::path& log) {
  const std::string text = read_file_if_exists(log).value_or("");
  size_t n = 0;
  for (size_t at = text.find("✅ 已接受任务"); at != std::string::npos; at = text.find("✅ 已接受任务", at + 1))
    ++n;
  return n;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(100ms))
    if (condition()) return true;
  return condition();
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

TEST(SteerAgainstDevServer, ConfigAndPauseReachARunningWorker) {
  DevServer server(
      {"--user", "alice:" + TOKEN_PASSWORD, "--task-interval", "0.5", "--task-mix", "compute=1"});
  TempDir home;
  auto r = run_zelvo({"login", "-s", server.url(), "-u", "alice", "-p", TOKEN_PASSWORD}, in_home(home));
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  const std::string token = Json::parse(read_file(home / ".zelvo/config.json"))["token"].get<std::string>();
  ASSERT_FALSE(token.empty());
  const auto log = home / "worker.log";
  Child worker = start_worker(home.path().string(), log.string());
  ASSERT_TRUE(wait_until([&] { return accepted(log) >= 1; }, 60s)) << read_file(log);

  auto json = run_zelvo({"status", "--json"}, in_home(home));
  EXPECT_EQ(json.exit_status, 0);
  EXPECT_THAT(json.out, Not(HasSubstr(token)));
  Json status = Json::parse(json.out);
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["pid"], worker.pid());
  EXPECT_EQ(status["service"], false);
  EXPECT_TRUE(status["version"].is_string());
  EXPECT_EQ(status["holding_back"], Json::array());
  EXPECT_TRUE(status["tasks_this_run"].is_number_integer());
  EXPECT_EQ(status["server"], server.url());

  auto asked = Clock::now();
  auto config = run_zelvo({"config", "max_parallel_tasks", "1"}, in_home(home));
  const double confirmed_after = seconds_since(asked);
  EXPECT_EQ(config.exit_status, 0) << config.out;
  EXPECT_THAT(config.out, HasSubstr("Worker 已生效"));
  EXPECT_THAT(read_file(log), HasSubstr("🔄 已重新读取设置"));

  asked = Clock::now();
  auto pause = run_zelvo({"pause"}, in_home(home));
  EXPECT_EQ(pause.exit_status, 0) << pause.out;
  EXPECT_THAT(pause.out, HasSubstr("Worker 已生效"));
  // Watch long enough for several polls (zelvo-fast polls every 0.3 s) and new tasks: a
  // task accepted late can only be one already in hand when the pause arrived.
  size_t count = accepted(log);
  double last_accept = 0;
  while (seconds_since(asked) < 4) {
    std::this_thread::sleep_for(100ms);
    if (size_t now = accepted(log); now != count) {
      count = now;
      last_accept = seconds_since(asked);
    }
  }
  EXPECT_LT(last_accept, 2.0) << "a task was accepted while paused\n" << read_file(log);
  status = Json::parse(run_zelvo({"status", "--json"}, in_home(home)).out);
  EXPECT_EQ(status["holding_back"], Json::array({"paused"}));
  EXPECT_EQ(status["paused_until"], nullptr);
  EXPECT_THAT(run_zelvo({"status"}, in_home(home)).out, HasSubstr("任务接收  ⏸ 暂停 (手动暂停)"));

  auto resume = run_zelvo({"resume"}, in_home(home));
  EXPECT_THAT(resume.out, HasSubstr("Worker 已生效"));
  EXPECT_TRUE(wait_until([&] { return accepted(log) > count; }, 30s)) << "no task after resume\n"
                                                                      << read_file(log);
  EXPECT_EQ(Json::parse(run_zelvo({"status", "--json"}, in_home(home)).out)["holding_back"], Json::array());

  std::cout << "[ MEASURED ] config max_parallel_tasks 1 confirmed after " << confirmed_after
            << " s; last task accepted " << last_accept << " s after pause\n";

  worker.signal(SIGTERM);
  ASSERT_TRUE(worker.wait_for(30s)) << read_file(log);
  status = Json::parse(run_zelvo({"status", "--json"}, in_home(home)).out);
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["pid"], nullptr);
  EXPECT_EQ(status["tasks_this_run"], nullptr);
}

}  // namespace
}  // namespace zelvo::test
