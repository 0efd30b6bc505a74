// No task lost for good: accepted tasks come back after their lease or when their worker
// starts again, and a worker's finished work reaches the platform across kills of either
// side, counted once on both.
#include <chrono>
#include <csignal>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "devserver/devserver_process.h"
#include "support/e2e.h"

namespace zelvo::test {
namespace {

using namespace std::chrono_literals;

// Runs SQL on the server's database file; false when the sqlite3 tool is missing.
bool run_sql(const TempDir& dir, const std::string& db, const std::string& sql) {
  if (access("/usr/bin/sqlite3", X_OK) != 0) return false;
  RunOptions o;
  o.home = dir.path();
  o.program = "/usr/bin/sqlite3";
  auto r = run_program({db, sql}, o);
  EXPECT_EQ(r.exit_status, 0) << sql << "\n" << r.err;
  return r.exit_status == 0;
}

bool listed(const std::string& url, const std::string& token, int64_t node, int64_t task) {
  const Json tasks = api(url, "GET", "/api/tasks/pool/assigned/" + std::to_string(node), token).body["tasks"];
  for (const auto& t : tasks)
    if (t["id"] == task) return true;
  return false;
}

std::string task_status(const std::string& url, const std::string& token, int64_t task) {
  auto r = api(url, "GET", "/api/tasks/" + std::to_string(task), token);
  return r.status == 200 ? r.body["status"].get<std::string>() : "";
}

// The lease is measured against the acceptance time kept in the database; the test moves
// that back rather than waiting ten minutes.
TEST(DevServerTasks, AcceptedTasksComeBackAfterTheLeaseOrWhenTheirWorkerStarts) {
  TempDir dir;
  const std::string db = (dir / "platform.db").string();
  DevServer server({"--db", db, "--user", "alice:wonder-land", "--task-interval", "0.1", "--task-mix",
                    "compute=1", "--task-lease", "600"});
  const auto& url = server.url();
  auto alice = login(url, "alice", "wonder-land");
  int64_t node = add_node(url, alice);
  Json tasks = wait_for_tasks(url, alice, node, 2);
  const int64_t first = tasks[0]["id"], second = tasks[1]["id"];
  auto accept = [&](int64_t task) {
    return api(url, "POST", "/api/tasks/" + std::to_string(task) + "/accept", alice, {{"node_id", node}})
        .status;
  };
  ASSERT_EQ(accept(first), 200);
  EXPECT_FALSE(listed(url, alice, node, first));
  EXPECT_EQ(task_status(url, alice, first), "accepted");

  if (!run_sql(dir, db,
               "UPDATE tasks SET accepted_ts = accepted_ts - 601 WHERE id = " + std::to_string(first)))
    GTEST_SKIP() << "no sqlite3 tool to age an acceptance";
  EXPECT_TRUE(listed(url, alice, node, first)) << "the lease ran out";
  EXPECT_EQ(task_status(url, alice, first), "assigned");
  // The slow worker's result is still taken, once.
  Json done = {{"actual_cost", 0.0002}, {"result", "r"}, {"duration_seconds", 1.0}};
  auto paid = api(url, "POST", "/api/tasks/" + std::to_string(first) + "/complete", alice, done);
  EXPECT_EQ(paid.status, 200) << paid.body.dump();
  EXPECT_EQ(api(url, "POST", "/api/tasks/" + std::to_string(first) + "/complete", alice, done).status, 409);
  EXPECT_EQ(task_status(url, alice, first), "completed");

  // A worker that starts asks after its node: what it had accepted is offered again at once.
  ASSERT_EQ(accept(second), 200);
  EXPECT_FALSE(listed(url, alice, node, second));
  EXPECT_EQ(api(url, "GET", "/api/devices/" + std::to_string(node) + "/status", alice).status, 200);
  EXPECT_TRUE(listed(url, alice, node, second));
  EXPECT_EQ(accept(second), 200) << "taken again by its node";
}

// Every task the platform created up to now, by status.
std::map<std::string, int> statuses(const std::string& url, const std::string& token) {
  std::map<std::string, int> out;
  for (int64_t id = 1, misses = 0; misses < 5; ++id) {
    std::string s = task_status(url, token, id);
    if (s.empty()) {
      ++misses;
      continue;
    }
    misses = 0;
    ++out[s];
  }
  return out;
}

int64_t state_tasks(const TempDir& home) {
  auto text = read_file_if_exists(home / ".zelvo" / "state.json");
  auto state = text ? try_parse_json(*text) : std::nullopt;
  return state ? state->value("tasks_completed", int64_t{0}) : 0;
}

int64_t platform_tasks(const std::string& url, const std::string& token) {
  int64_t n = 0;
  for (const auto& d : api(url, "GET", "/api/my-devices", token).body)
    n += d["tasks_completed"].get<int64_t>();
  return n;
}

template <typename Pred>
bool wait_until(Pred pred, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

void ends_cleanly(Child& worker, const TempDir& home) {
  worker.signal(SIGTERM);
  std::optional<int> status = worker.wait_for(20s);
  ASSERT_TRUE(status) << read_file(home / "worker.log");
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_file(home / "worker.log");
}

// A worker killed right after accepting a task: started again, it gets the task back and
// the platform completes it; nothing stays accepted and both sides count the same.
TEST(ClientAgainstDevServer, ATaskAcceptedByAKilledWorkerIsCompletedAfterARestart) {
  DevServer server({"--user", "alice:wonder-land", "--task-interval", "0.5", "--task-mix", "inference=1"});
  TempDir home;
  auto r =
      run_zelvo({"login", "-s", server.url(), "-u", "alice", "-p", "wonder-land"}, {.home = home.path()});
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  auto alice = login(server.url(), "alice", "wonder-land");

  {
    Child worker = start_worker(home.path().string(), (home / "worker.log").string());
    ASSERT_TRUE(wait_until(
        [&] { return read_file(home / "worker.log").find("✅ 已接受任务") != std::string::npos; }, 60s))
        << read_file(home / "worker.log");
    worker.kill();
  }
  // Whatever the kill caught, one more task stands accepted as a dead worker leaves it.
  auto text = read_file_if_exists(home / ".zelvo/state.json");
  ASSERT_TRUE(text);
  const int64_t node = Json::parse(*text)["node_id"];
  Json waiting = wait_for_tasks(server.url(), alice, node);
  ASSERT_EQ(api(server.url(), "POST", "/api/tasks/" + waiting[0]["id"].dump() + "/accept", alice,
                {{"node_id", node}})
                .status,
            200);
  ASSERT_GE(statuses(server.url(), alice)["accepted"], 1);

  Child again = start_worker(home.path().string(), (home / "worker.log").string());
  EXPECT_TRUE(wait_until([&] { return statuses(server.url(), alice)["accepted"] == 0; }, 60s))
      << read_file(home / "worker.log");
  ends_cleanly(again, home);
  EXPECT_EQ(statuses(server.url(), alice)["accepted"], 0);
  EXPECT_EQ(state_tasks(home), platform_tasks(server.url(), alice));
}

// The platform killed while a task computes, and back once the worker has failed to report
// the result: the completion arrives and counts once on both sides.
TEST(ClientAgainstDevServer, ACompletionWaitsOutAPlatformThatWasKilled) {
  TempDir dir;
  const std::string db = (dir / "platform.db").string();
  const std::vector<std::string> options = {
      "--db", db, "--user", "alice:wonder-land", "--task-interval", "0.5", "--task-mix", "inference=1"};
  std::optional<DevServer> server(std::in_place, options);
  const std::string url = server->url();
  const std::string port = url.substr(url.rfind(':') + 1);
  TempDir home;
  auto r = run_zelvo({"login", "-s", url, "-u", "alice", "-p", "wonder-land"}, {.home = home.path()});
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;

  Child worker = start_worker(home.path().string(), (home / "worker.log").string());
  ASSERT_TRUE(
      wait_until([&] { return read_file(home / "worker.log").find("⏳ 执行中") != std::string::npos; }, 60s))
      << read_file(home / "worker.log");
  ::kill(server->pid(), SIGKILL);
  server.reset();
  ASSERT_TRUE(wait_until(
      [&] { return read_file(home / "worker.log").find("结果上报失败") != std::string::npos; }, 60s))
      << read_file(home / "worker.log");
  std::vector<std::string> back = options;
  back.insert(back.end(), {"--port", port});
  server.emplace(back);
  ASSERT_EQ(server->url(), url);
  auto alice = login(url, "alice", "wonder-land");

  EXPECT_TRUE(wait_until([&] { return platform_tasks(url, alice) >= 1 && state_tasks(home) >= 1; }, 60s))
      << read_file(home / "worker.log");
  ends_cleanly(worker, home);
  EXPECT_EQ(state_tasks(home), platform_tasks(url, alice)) << read_file(home / "worker.log");
  Json earnings = api(url, "GET", "/api/my-earnings", alice).body;
  EXPECT_EQ(static_cast<int64_t>(earnings.size()), platform_tasks(url, alice));
}

}  // namespace
}  // namespace zelvo::test
