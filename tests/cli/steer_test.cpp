// The commands that steer a worker, run as the built program: config, logs, pause and
// resume without a worker, status --json of a stopped one.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "support/child.h"
#include "support/e2e.h"

namespace zelvo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

class SteerTest : public ::testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& args) {
    return run_zelvo(args, {.home = home_.path(), .env = {{"COLUMNS", "200"}}});
  }
  std::filesystem::path zelvo_file(const std::string& name) const { return home_ / ".zelvo" / name; }
  void put(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(home_ / ".zelvo");
    std::ofstream(zelvo_file(name)) << text;
  }
  std::string settings() const { return read_file_if_exists(zelvo_file("settings.json")).value_or("<none>"); }

  TempDir home_;
};

// Each setting: a good value is written and read back; a bad one is refused with the
// reader's own words and leaves the file as it was.
TEST_F(SteerTest, ConfigWritesGoodValuesAndRefusesBadOnes) {
  put("settings.json", R"({"my_note": "kept"})");
  const struct {
    const char* key;
    const char* good;
    const char* stored;  // as the file then holds it
    const char* bad;
    const char* problem;
  } cases[] = {
      {"run_when_idle", "true", "true", "yes", "run_when_idle 应为 true 或 false"},
      {"busy_cpu_percent", "42.5", "42.5", "101", "busy_cpu_percent 应为 0 到 100 之间的数"},
      {"max_parallel_tasks", "2", "2", "1.5", "max_parallel_tasks 应为 1 到 3 之间的整数"},
      {"run_on_battery", "false", "false", "0", "run_on_battery 应为 true 或 false"},
      {"active_hours", "22:00-07:30", "\"22:00-07:30\"", "22:00-22:00", "active_hours 应为 \"HH:MM-HH:MM\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto set = run({"config", c.key, c.good});
    EXPECT_EQ(set.exit_status, 0) << set.out << set.err;
    EXPECT_THAT(set.out, HasSubstr("Worker 未运行，下次启动时生效"));
    EXPECT_THAT(settings(), HasSubstr(std::string("\"") + c.key + "\": " + c.stored));
    auto get = run({"config", c.key});
    EXPECT_EQ(get.out, std::string(c.good) + "\n");

    const std::string before = settings();
    auto refused = run({"config", c.key, c.bad});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_THAT(refused.out, HasSubstr(c.problem));
    EXPECT_THAT(refused.out, HasSubstr(std::string("(收到: ") + c.bad + ")"));
    EXPECT_EQ(settings(), before);
  }
  // Every setting in the list's order, the unknown member after them, owner only.
  EXPECT_EQ(settings(),
            "{\n  \"run_when_idle\": true,\n  \"busy_cpu_percent\": 42.5,\n  \"max_parallel_tasks\": 2,\n"
            "  \"run_on_battery\": false,\n  \"active_hours\": \"22:00-07:30\",\n  \"my_note\": \"kept\"\n}");
  EXPECT_EQ(std::filesystem::status(zelvo_file("settings.json")).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto unknown = run({"config", "max_parallel_task", "2"});
  EXPECT_EQ(unknown.exit_status, 1);
  EXPECT_THAT(unknown.out, HasSubstr("max_parallel_task 不是已知的设置 (已知: run_when_idle,"));

  auto unset = run({"config", "--unset", "max_parallel_tasks"});
  EXPECT_EQ(unset.exit_status, 0) << unset.out;
  EXPECT_THAT(unset.out, HasSubstr("已恢复默认: max_parallel_tasks = 3"));
  EXPECT_THAT(settings(), Not(HasSubstr("max_parallel_tasks")));
  EXPECT_EQ(run({"config", "max_parallel_tasks"}).out, "3\n");
  // A misspelt member that the worker would refuse can be taken out too.
  EXPECT_EQ(run({"config", "--unset", "my_note"}).exit_status, 0);
  EXPECT_THAT(settings(), Not(HasSubstr("my_note")));

  auto table = run({"config"});
  EXPECT_EQ(table.exit_status, 0);
  for (const char* part :
       {"run_on_battery", "active_hours", "22:00-07:30", "HH:MM-HH:MM", "同时执行的任务数上限"})
    EXPECT_THAT(table.out, HasSubstr(part));
}

TEST_F(SteerTest, ConfigRefusesADamagedFileAndLeavesIt) {
  put("settings.json", "{\"run_when_idle\": ");
  auto r = run({"config", "run_when_idle", "true"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.err, HasSubstr("settings.json 已损坏: 不是有效的 JSON"));
  EXPECT_EQ(settings(), "{\"run_when_idle\": ");
}

TEST_F(SteerTest, LogsShowsTheLastLinesOrSaysWhereTheLogIs) {
  auto missing = run({"logs"});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_THAT(missing.out, HasSubstr("journalctl --user -u zelvo -f"));

  std::string text;
  for (int i = 1; i <= 60; ++i) text += "10:00:00 [zelvo.worker] INFO: line " + std::to_string(i) + "\n";
  put("worker.log", text);
  auto fifty = run({"logs"});
  EXPECT_EQ(fifty.exit_status, 0);
  EXPECT_EQ(fifty.out, text.substr(text.find("INFO: line 11\n") - 24));
  EXPECT_EQ(run({"logs", "-n", "2"}).out,
            "10:00:00 [zelvo.worker] INFO: line 59\n10:00:00 [zelvo.worker] INFO: line 60\n");
  EXPECT_EQ(run({"logs", "-n", "0"}).out, "");
  put("worker.log", "a\nb");  // a last line still being written
  EXPECT_EQ(run({"logs", "-n", "1"}).out, "b\n");
}

// Reads the child's output until it holds `wanted` or the deadline passes.
bool read_until(int fd, std::string& seen, const std::string& wanted, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (seen.find(wanted) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

TEST_F(SteerTest, LogsFollowsAcrossARotationUntilInterrupted) {
  put("worker.log", "old 1\nold 2\n");
  const auto log = zelvo_file("worker.log");
  Child follow({ZELVO_BIN, "logs", "-n", "1", "-f"},
               {.env = std::vector<std::string>{"HOME=" + home_.path().string(), "PATH=/usr/bin:/bin"},
                .out = {Output::Pipe}});
  std::string seen;
  ASSERT_TRUE(read_until(follow.out(), seen, "old 2\n", 10s)) << seen;
  std::ofstream(log, std::ios::app) << "more 3\n";
  ASSERT_TRUE(read_until(follow.out(), seen, "more 3\n", 10s)) << seen;
  // The rotation: a last line into the old file, which is renamed, and a new file.
  std::ofstream(log, std::ios::app) << "last 4\n";
  std::filesystem::rename(log, zelvo_file("worker.log.1"));
  std::ofstream(log) << "new 5\n";
  ASSERT_TRUE(read_until(follow.out(), seen, "new 5\n", 10s)) << seen;
  std::ofstream(log, std::ios::app) << "new 6\n";
  ASSERT_TRUE(read_until(follow.out(), seen, "new 6\n", 10s)) << seen;
  EXPECT_EQ(seen, "old 2\nmore 3\nlast 4\nnew 5\nnew 6\n");
  follow.signal(SIGINT);
  const auto status = follow.wait_for(10s);
  ASSERT_TRUE(status) << "logs -f did not end on Ctrl+C";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(SteerTest, PauseWithoutAWorkerIsStoredAndStatusShowsIt) {
  put("config.json", R"({"server": "http://127.0.0.1:9", "token": "secret-token-xyz", "username": "alice"})");
  for (const char* bad : {"90", "1h-5m", "8d", "169h"}) {
    auto r = run({"pause", bad});
    EXPECT_EQ(r.exit_status, 1) << bad;
    EXPECT_THAT(r.out, HasSubstr("无效的时长")) << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(zelvo_file("pause.json")));

  auto paused = run({"pause", "2h"});
  EXPECT_EQ(paused.exit_status, 0) << paused.out << paused.err;
  EXPECT_THAT(paused.out, HasSubstr("⏸ 已暂停接收新任务，至 "));
  EXPECT_THAT(paused.out, HasSubstr("Worker 未运行，下次启动时生效"));
  EXPECT_EQ(std::filesystem::status(zelvo_file("pause.json")).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_THAT(run({"status"}).out, HasSubstr("任务接收  ⏸ 暂停 (手动暂停至 "));

  auto json = run({"status", "--json"});
  EXPECT_EQ(json.exit_status, 0);
  EXPECT_EQ(json.err, "");
  EXPECT_THAT(json.out, Not(HasSubstr("secret-token-xyz")));
  const Json status = Json::parse(json.out);
  std::vector<std::string> names;
  for (const auto& [name, value] : status.items()) names.push_back(name);
  EXPECT_THAT(names,
              ::testing::ElementsAre("running", "pid", "service", "node_id", "server", "username", "version",
                                     "holding_back", "paused_until", "reconnecting_since", "last_heartbeat",
                                     "tasks_this_run", "earned_this_run", "pending_reports"));
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["pid"], nullptr);
  EXPECT_EQ(status["server"], "http://127.0.0.1:9");
  EXPECT_EQ(status["username"], "alice");
  EXPECT_EQ(status["pending_reports"], 0);
  EXPECT_EQ(status["holding_back"], Json::array());
  EXPECT_TRUE(status["paused_until"].is_string());

  auto resumed = run({"resume"});
  EXPECT_EQ(resumed.exit_status, 0);
  EXPECT_THAT(resumed.out, HasSubstr("▶ 已恢复接收新任务"));
  EXPECT_FALSE(std::filesystem::exists(zelvo_file("pause.json")));
  EXPECT_EQ(Json::parse(run({"status", "--json"}).out)["paused_until"], nullptr);
}

}  // namespace
}  // namespace zelvo::test
