// The real zelvo against the dev server: login, the worker completing tasks, the reports,
// and the workshop commands of two users who cannot see each other's things.
#include <chrono>
#include <csignal>
#include <optional>
#include <sys/wait.h>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "devserver/devserver_process.h"
#include "support/e2e.h"

namespace zelvo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

RunOptions in_home(const TempDir& home) {
  RunOptions o;
  o.home = home.path();
  o.env = {{"COLUMNS", "160"}};
  return o;
}

void zelvo_login(const DevServer& server, const TempDir& home, const std::string& user,
                 const std::string& password) {
  auto r = run_zelvo({"login", "-s", server.url(), "-u", user, "-p", password}, in_home(home));
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  ASSERT_THAT(r.out, HasSubstr("登录成功"));
}

int64_t state_tasks(const TempDir& home) {
  auto text = read_file_if_exists(home / ".zelvo" / "state.json");
  if (!text) return 0;
  auto state = try_parse_json(*text);
  EXPECT_TRUE(state.has_value()) << "the state file does not parse: " << *text;
  return state ? state->value("tasks_completed", int64_t{0}) : 0;
}

TEST(ClientAgainstDevServer, WorkerCompletesTasksAndEarningsShowThem) {
  DevServer server({"--user", "alice:wonder-land", "--task-interval", "1", "--rate", "100", "--task-mix",
                    "inference=2,compute=1"});
  TempDir home;
  zelvo_login(server, home, "alice", "wonder-land");

  Child worker = start_worker(home.path().string(), (home / "worker.log").string());
  for (int i = 0; i < 600 && state_tasks(home) < 2; ++i) std::this_thread::sleep_for(100ms);
  worker.signal(SIGTERM);
  // Tasks in hand get a grace of 10 s; otherwise the worker ends within a few seconds.
  std::optional<int> status = worker.wait_for(std::chrono::seconds(20));
  std::string log = read_file(home / "worker.log");
  ASSERT_TRUE(status) << "the worker did not end promptly\n" << log;
  ASSERT_TRUE(WIFEXITED(*status)) << log;
  EXPECT_EQ(WEXITSTATUS(*status), 0) << log;
  int64_t done = state_tasks(home);
  ASSERT_GE(done, 2) << log;

  // The worker's count agrees with the platform's.
  auto token = login(server.url(), "alice", "wonder-land");
  auto devices = api(server.url(), "GET", "/api/my-devices", token).body;
  int64_t counted = 0;
  for (const auto& d : devices) counted += d["tasks_completed"].get<int64_t>();
  EXPECT_EQ(counted, done);

  auto earnings = run_zelvo({"earnings"}, in_home(home));
  EXPECT_EQ(earnings.exit_status, 0) << earnings.err;
  EXPECT_THAT(earnings.out, HasSubstr("💰 收益概览"));
  EXPECT_THAT(earnings.out, HasSubstr("online"));
  EXPECT_THAT(earnings.out, HasSubstr("📋 最近交易记录"));
  EXPECT_THAT(earnings.out, HasSubstr("earning"));

  auto stats = run_zelvo({"stats"}, in_home(home));
  EXPECT_EQ(stats.exit_status, 0) << stats.err;
  EXPECT_THAT(stats.out, HasSubstr("📊 ZELVO 数据看板"));
  EXPECT_THAT(stats.out, HasSubstr(std::to_string(done)));
}

TEST(ClientAgainstDevServer, WorkshopCommandsKeepUsersApart) {
  DevServer server({"--user", "alice:wonder-land", "--user", "bob:builder-42", "--task-interval", "0"});
  TempDir alice, bob;
  zelvo_login(server, alice, "alice", "wonder-land");
  zelvo_login(server, bob, "bob", "builder-42");

  auto created = run_zelvo({"forge", "new", "science"}, in_home(alice));
  ASSERT_EQ(created.exit_status, 0) << created.err;
  EXPECT_THAT(created.out, HasSubstr("对话已创建"));
  auto chat = run_zelvo({"forge", "chat", "1", "网格", "收敛", "100%"}, in_home(alice));
  EXPECT_THAT(chat.out, HasSubstr("🤖 回复"));
  EXPECT_THAT(chat.out, HasSubstr("网格 收敛 100%"));
  EXPECT_THAT(run_zelvo({"forge", "list"}, in_home(alice)).out, HasSubstr("网格 收敛 100%"));
  EXPECT_THAT(run_zelvo({"forge", "search", "100%"}, in_home(alice)).out, HasSubstr("搜索结果"));
  EXPECT_THAT(run_zelvo({"forge", "summary", "1"}, in_home(alice)).out, HasSubstr("📝 对话总结"));
  EXPECT_THAT(run_zelvo({"forge", "share", "1"}, in_home(alice)).out,
              HasSubstr(server.url() + "/forge/shared/"));
  EXPECT_THAT(run_zelvo({"forge", "buy", "50"}, in_home(alice)).out, HasSubstr("充值成功"));
  EXPECT_THAT(run_zelvo({"ticket", "节点离线", "请", "帮忙"}, in_home(alice)).out, HasSubstr("工单号"));
  EXPECT_THAT(run_zelvo({"tickets"}, in_home(alice)).out, HasSubstr("节点离线"));
  EXPECT_THAT(run_zelvo({"leaderboard"}, in_home(alice)).out, HasSubstr("alice"));

  // Bob sees none of it and cannot reach it by id.
  EXPECT_THAT(run_zelvo({"forge", "list"}, in_home(bob)).out, HasSubstr("📭 暂无对话"));
  EXPECT_THAT(run_zelvo({"forge", "search", "网格"}, in_home(bob)).out, HasSubstr("未找到包含"));
  EXPECT_THAT(run_zelvo({"tickets"}, in_home(bob)).out, HasSubstr("📭 暂无工单"));
  auto foreign = run_zelvo({"forge", "chat", "1", "hello"}, in_home(bob));
  EXPECT_THAT(foreign.out, HasSubstr("❌ API错误: 对话不存在"));
  EXPECT_THAT(run_zelvo({"forge", "summary", "1"}, in_home(bob)).out, Not(HasSubstr("网格")));
}

// Logging out ends the token on the platform too, so a copy of config.json taken before
// is worth nothing afterwards.
TEST(ClientAgainstDevServer, LogoutEndsTheTokenOnThePlatform) {
  DevServer server({"--user", "alice:wonder-land", "--task-interval", "0"});
  TempDir home;
  zelvo_login(server, home, "alice", "wonder-land");
  auto config = try_parse_json(*read_file_if_exists(home / ".zelvo" / "config.json"));
  ASSERT_TRUE(config.has_value());
  std::string token = (*config)["token"].get<std::string>();
  ASSERT_EQ(api(server.url(), "GET", "/api/my-devices", token).status, 200);

  auto out = run_zelvo({"logout"}, in_home(home));
  EXPECT_EQ(out.exit_status, 0) << out.err;
  EXPECT_THAT(out.out, HasSubstr("已退出登录"));
  EXPECT_THAT(out.out, Not(HasSubstr("未能通知服务器")));
  EXPECT_EQ(api(server.url(), "GET", "/api/my-devices", token).status, 401);
}

// The platform stops between two heartbeats and comes back on the same port: status shows
// the outage as soon as the polls fail, and the log's span runs from the first failed poll
// to the first answer after the restart. The worker is zelvo-fast: a poll every 0.3 s, a
// heartbeat every 3 s, backoff in units of 0.1 s.
TEST(ClientAgainstDevServer, AnOutageCountsFromTheFirstFailedPollToTheFirstAnswer) {
  TempDir dir, home;
  const std::string db = (dir / "platform.db").string();
  std::optional<DevServer> server;
  server.emplace(std::vector<std::string>{"--user", "alice:wonder-land", "--db", db, "--task-interval", "0"});
  const std::string url = server->url();
  const std::string port = url.substr(url.rfind(':') + 1);
  zelvo_login(*server, home, "alice", "wonder-land");
  Child worker = start_worker(home.path().string(), (home / "worker.log").string());
  for (int i = 0; i < 100 && !read_file_if_exists(home / ".zelvo" / "state.json"); ++i)
    std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(400ms);  // a poll or two, well before the first heartbeat

  server.reset();
  const auto down = std::chrono::steady_clock::now();
  std::string status;
  for (int i = 0; i < 80 && status.find("📡 重连中") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    status = run_zelvo({"status"}, in_home(home)).out;
  }
  EXPECT_THAT(status, HasSubstr("📡 重连中")) << "no reconnecting row while the polls fail";
  // Long enough to read in the log's whole seconds.
  std::this_thread::sleep_for(down + 3s - std::chrono::steady_clock::now());
  server.emplace(std::vector<std::string>{"--port", port, "--db", db, "--task-interval", "0"});
  const double held = std::chrono::duration<double>(std::chrono::steady_clock::now() - down).count();

  std::string log;
  for (int i = 0; i < 200 && log.find("🔗") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    log = read_file(home / "worker.log");
  }
  worker.signal(SIGTERM);
  EXPECT_TRUE(worker.wait_for(std::chrono::seconds(20)));
  auto at = log.find("平台连接已恢复 (中断 ");
  ASSERT_NE(at, std::string::npos) << log;
  const int span = std::stoi(log.substr(at + std::string("平台连接已恢复 (中断 ").size()));
  // From the first failed poll (at most a poll interval after the stop) to the first answer
  // (at most one backoff after the restart: below 4 s after an outage of 3 s); the log
  // counts whole seconds.
  EXPECT_GE(span, static_cast<int>(held) - 1) << log;
  EXPECT_LE(span, static_cast<int>(held) + 6) << log;
}

}  // namespace
}  // namespace zelvo::test
