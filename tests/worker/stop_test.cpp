// Stopping at once, the grace for tasks in hand, outages waited out, and computations that
// leave the event loop free.
#include <atomic>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "worker/worker.h"
#include "worker_harness.h"

namespace zelvo::worker::testing {
namespace {

using test::CannedResponse;
using test::RecordedRequest;
using ::testing::ElementsAre;

CannedResponse answer(int status, const Json& body) {
  return CannedResponse::json(status, body.dump());
}

// Timings that a wind-down at the loops' next wake-up would take an hour to get through.
Timings hour_long_timings() {
  Timings t = fast_timings();
  t.heartbeat_interval = t.watchdog_interval = t.status_report_interval = std::chrono::hours(1);
  t.poll_interval = t.poll_first_pause = t.poll_no_node_pause = std::chrono::hours(1);
  t.request_timeout = std::chrono::hours(1);
  return t;
}

TEST_F(WorkerTest, StopEndsTheLoopsAndARegistrationAtOnce) {
  struct Case {
    const char* name;
    bool stored_node;
    CannedResponse registration;
    const char* slow_tool;  // a probe that is still working when stop() comes
    std::function<bool()> until;
  };
  CannedResponse hanging = answer(200, {{"node_id", 42}});
  hanging.delay = std::chrono::hours(1);
  const Case cases[] = {
      {"idle in the loops' pauses", true, answer(200, Json::object()), nullptr,
       [this] { return count("GET", "/api/devices/7/status") == 1; }},
      {"waiting for the registration answer", false, hanging, nullptr,
       [this] { return count("POST", "/api/devices/register") == 1; }},
      {"probing the hardware", false, hanging, "lsblk",
       [this] { return std::filesystem::exists(tools_.path() / "probe-started"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_.path() / ".zelvo");
    stub_.clear_requests();
    LogCapture logs;
    if (c.stored_node) write_state(R"({"node_id": 7})");
    stub_.on("GET", "/api/devices/7/status", answer(200, {{"status", "online"}}));
    stub_.on("POST", "/api/devices/register", c.registration);
    const auto finished = tools_.path() / "probe-finished";
    if (c.slow_tool)
      write_tool(c.slow_tool, "/usr/bin/touch '" + (tools_.path() / "probe-started").string() +
                                  "'\n/usr/bin/sleep 3\n/usr/bin/touch '" + finished.string() + "'\n");
    ZelvoWorker w(stub_.url(), "tok", {.timings = hour_long_timings()});
    auto out = run(w, c.until);
    EXPECT_TRUE(out.condition_met);
    EXPECT_FALSE(out.failure);
    // start() returned while the probe was still at work.
    if (c.slow_tool) {
      EXPECT_FALSE(std::filesystem::exists(finished));
    }
    EXPECT_TRUE(logs.has("INFO 正在停止 Worker..."));
    EXPECT_EQ(logs.count("ERROR"), 0u);
    EXPECT_EQ(logs.count("WARNING"), 0u);
    EXPECT_FALSE(logs.has("INFO Worker 协程被取消"));
    EXPECT_FALSE(w.running());
    EXPECT_TRUE(w.api().closed());
  }
}

TEST_F(WorkerTest, TasksInHandFinishWithinTheGraceTheRestAreCancelled) {
  write_state(R"({"node_id": 7, "tasks_completed": 4, "total_earned": 1.0})");
  stub_.on("GET", "/api/devices/7/status", answer(200, {{"status", "online"}}));
  stub_.on("POST", "/api/devices/7/heartbeat", answer(200, Json::object()));
  auto polls = std::make_shared<std::atomic<int>>(0);
  stub_.on("GET", "/api/tasks/pool/assigned/7", [polls](const RecordedRequest&) {
    return answer(200, {{"tasks", ++*polls == 1 ? Json::array({{{"id", 1}}, {{"id", 2}}}) : Json::array()}});
  });
  // Task 1 is still waiting for its accept answer at the stop and then finishes quickly;
  // task 2 is a 3-s benchmark that the grace cuts short.
  stub_.on("GET", "/api/tasks/1",
           answer(200, {{"id", 1}, {"type", "compute"}, {"prompt", R"({"iterations": 3})"}}));
  stub_.on("GET", "/api/tasks/2", answer(200, {{"id", 2}, {"type", "benchmark"}}));
  CannedResponse slow_accept = answer(200, Json::object());
  slow_accept.delay = 300ms;
  stub_.on("POST", "/api/tasks/1/accept", slow_accept);
  stub_.on("POST", "/api/tasks/2/accept", answer(200, Json::object()));
  for (int id : {1, 2})
    stub_.on("POST", "/api/tasks/" + std::to_string(id) + "/complete", answer(200, {{"earnings", 0.5}}));
  Timings t = fast_timings();
  t.stop_grace = 2s;
  ZelvoWorker w(stub_.url(), "tok", {.timings = t});
  auto out = run(
      w, [&] { return count("POST", "/api/tasks/1/accept") == 1 && logs_.count("INFO   ⏳ 执行中...") == 1; });
  EXPECT_TRUE(out.condition_met);
  EXPECT_FALSE(out.failure);

  EXPECT_EQ(count("POST", "/api/tasks/1/complete"), 1u);
  EXPECT_EQ(count("POST", "/api/tasks/2/complete"), 0u);
  EXPECT_EQ(w.tasks_completed(), 5);
  EXPECT_DOUBLE_EQ(w.total_earned(), 1.5);
  EXPECT_EQ(state()["tasks_completed"], 5);
  EXPECT_DOUBLE_EQ(state()["total_earned"].get<double>(), 1.5);
  auto lines = logs_.lines();
  auto stopping = std::find(lines.begin(), lines.end(), "INFO 正在停止 Worker...");
  EXPECT_NE(std::find(stopping, lines.end(), "INFO   ✅ 任务 #1 完成！"), lines.end());
  EXPECT_EQ(logs_.count("ERROR"), 0u);
  EXPECT_EQ(logs_.count("WARNING"), 0u);
}

TEST_F(WorkerTest, AnOutageIsWaitedOutAndItsEndLogged) {
  write_state(R"({"node_id": 7})");
  stub_.on("GET", "/api/devices/7/status", answer(200, {{"status", "online"}}));
  // Four time-outs, then ten platform errors, then the platform is back; the polls fail
  // until then too.
  auto beats = std::make_shared<std::atomic<int>>(0);
  stub_.on("GET", "/api/tasks/pool/assigned/7", [beats](const RecordedRequest&) {
    return *beats <= 14 ? answer(503, {{"detail", "upgrading"}}) : answer(200, {{"tasks", Json::array()}});
  });
  stub_.on("POST", "/api/devices/7/heartbeat", [beats](const RecordedRequest&) {
    int n = ++*beats;
    CannedResponse r = answer(200, Json::object());
    if (n <= 4) r.delay = 2s;
    if (n > 4 && n <= 14) r = answer(503, {{"detail", "upgrading"}});
    return r;
  });
  Timings t = fast_timings();
  t.request_timeout = SHORT_TIMEOUT;
  ZelvoWorker w(stub_.url(), "tok", {.timings = t});
  bool running_throughout = true;
  // The activity file while the connection is down and once it is back.
  std::optional<store::WorkerActivity> down, back;
  auto out = run(w, [&] {
    running_throughout = running_throughout && w.running();
    if (!down && logs_.count("WARNING 📡 心跳") == 1) down = store::load_activity();
    if (logs_.count("INFO 🔗") == 0) return false;
    back = store::load_activity();
    return back && back->last_heartbeat;
  });
  EXPECT_TRUE(out.condition_met);
  EXPECT_TRUE(running_throughout);
  ASSERT_TRUE(down && back);
  EXPECT_TRUE(down->reconnecting_since);
  EXPECT_FALSE(down->last_heartbeat);
  EXPECT_FALSE(back->reconnecting_since);
  ASSERT_TRUE(back->last_heartbeat);
  EXPECT_GE(*back->last_heartbeat, *down->reconnecting_since);
  EXPECT_FALSE(std::filesystem::exists(store::ACTIVITY_FILE.path()));
  EXPECT_EQ(logs_.count("WARNING 📡 心跳连接断开"), 4u);
  std::vector<std::string> errors;
  for (const auto& l : logs_.starting("WARNING ⚠️")) errors.push_back(l.substr(0, l.find(')') + 1));
  EXPECT_THAT(errors,
              ElementsAre("WARNING ⚠️  心跳异常 (5/10)", "WARNING ⚠️  心跳异常 (6/10)",
                          "WARNING ⚠️  心跳异常 (7/10)", "WARNING ⚠️  心跳异常 (8/10)",
                          "WARNING ⚠️  心跳异常 (9/10)", "WARNING ⚠️  心跳异常 (10/10)",
                          "WARNING ⚠️  心跳异常 (10/10)", "WARNING ⚠️  心跳异常 (10/10)",
                          "WARNING ⚠️  心跳异常 (10/10)", "WARNING ⚠️  心跳异常 (10/10)"));
  EXPECT_THAT(logs_.starting("INFO 🔗")[0],
              ::testing::MatchesRegex("INFO 🔗 平台连接已恢复 \\(中断 [0-9]+秒\\)"));
  EXPECT_EQ(logs_.count("ERROR"), 0u);
  EXPECT_EQ(w.heartbeat_failures(), 0);
}

// The platform goes away between two heartbeats: the poll's first failure starts the
// outage that `status` shows, and the poll's first success ends the one logged.
TEST_F(WorkerTest, AnOutageSpansFromThePollsFirstFailureToItsFirstSuccess) {
  write_state(R"({"node_id": 7})");
  stub_.on("GET", "/api/devices/7/status", answer(200, {{"status", "online"}}));
  auto down = std::make_shared<std::atomic<bool>>(false);
  stub_.on("GET", "/api/tasks/pool/assigned/7", [down](const RecordedRequest&) {
    CannedResponse r = answer(200, {{"tasks", Json::array()}});
    r.close_without_answer = *down;
    return r;
  });
  Timings t = fast_timings();
  t.heartbeat_interval = std::chrono::hours(1);
  ZelvoWorker w(stub_.url(), "tok", {.timings = t});
  double went_down = 0, came_back = 0;
  std::optional<store::WorkerActivity> during, after;
  auto out = run(w, [&] {
    const double now = wall_seconds();
    if (went_down == 0 && count("GET", "/api/tasks/pool/assigned/7") >= 2) {
      went_down = now;
      *down = true;
    }
    if (went_down > 0 && !during) {
      auto a = store::load_activity();
      if (a && a->reconnecting_since) during = a;
    }
    if (during && came_back == 0 && now - went_down >= 1.5) {
      came_back = now;
      *down = false;
    }
    if (logs_.count("INFO 🔗") == 0) return false;
    after = store::load_activity();
    return true;
  });
  EXPECT_TRUE(out.condition_met);
  ASSERT_TRUE(during && after);
  EXPECT_GE(*during->reconnecting_since, went_down);
  EXPECT_LT(*during->reconnecting_since, went_down + 1);
  EXPECT_FALSE(after->reconnecting_since);
  EXPECT_THAT(logs_.starting("INFO 🔗"),
              ElementsAre(::testing::MatchesRegex("INFO 🔗 平台连接已恢复 \\(中断 [1-9]秒\\)")));
  EXPECT_EQ(count("POST", "/api/devices/7/heartbeat"), 0u);
}

TEST_F(WorkerTest, OnlyTenRefusalsInARowEndTheWorker) {
  struct Case {
    const char* name;
    int answer_between;  // the status of the eleventh answer in a run of refusals, 0 for none
    int beats;           // heartbeats sent until the worker ends
  };
  const Case cases[] = {{"ten refusals", 0, 10}, {"a server error breaks the run", 500, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    stub_.clear_requests();
    write_state(R"({"node_id": 7})");
    stub_.on("GET", "/api/devices/7/status", answer(200, {{"status", "online"}}));
    stub_.on("GET", "/api/tasks/pool/assigned/7", answer(200, {{"tasks", Json::array()}}));
    auto beats = std::make_shared<std::atomic<int>>(0);
    stub_.on("POST", "/api/devices/7/heartbeat", [beats, c](const RecordedRequest&) {
      int n = ++*beats;
      if (c.answer_between && n == 10) return answer(c.answer_between, {{"detail", "oops"}});
      return answer(n % 2 ? 401 : 403, {{"detail", "node refused"}});
    });
    ZelvoWorker w(stub_.url(), "tok", {.timings = fast_timings()});
    auto out = run(w, [] { return false; });  // never stopped from outside
    EXPECT_FALSE(out.condition_met);
    EXPECT_FALSE(out.failure);
    EXPECT_EQ(*beats, c.beats);
    EXPECT_EQ(logs.count("ERROR"), 1u);
    EXPECT_TRUE(logs.has("ERROR ❌ 心跳连续失败，Worker停止"));
    EXPECT_FALSE(logs.has("INFO 正在停止 Worker..."));
    EXPECT_FALSE(logs.has("INFO Worker 协程被取消"));
    EXPECT_FALSE(w.running());
    EXPECT_TRUE(w.api().closed());
  }
}

// The heartbeat goes out while two computations are in hand: neither holds the event loop.
TEST_F(WorkerTest, HeartbeatsGoOutWhileTasksCompute) {
  write_state(R"({"node_id": 7})");
  stub_.on("GET", "/api/devices/7/status", answer(200, {{"status", "online"}}));
  stub_.on("POST", "/api/devices/7/heartbeat", answer(200, Json::object()));
  auto polls = std::make_shared<std::atomic<int>>(0);
  stub_.on("GET", "/api/tasks/pool/assigned/7", [polls](const RecordedRequest&) {
    return answer(200, {{"tasks", ++*polls == 1 ? Json::array({{{"id", 1}}, {{"id", 2}}}) : Json::array()}});
  });
  for (int id : {1, 2}) {
    const std::string path = "/api/tasks/" + std::to_string(id);
    stub_.on("GET", path, answer(200, {{"id", id}, {"type", "benchmark"}}));
    stub_.on("POST", path + "/accept", answer(200, Json::object()));
    stub_.on("POST", path + "/complete", answer(200, {{"earnings", 0.5}}));
  }
  ZelvoWorker w(stub_.url(), "tok", {.timings = fast_timings()});
  auto out = run(w, [&] { return w.tasks_completed() == 2; });
  EXPECT_TRUE(out.condition_met);

  auto requests = stub_.requests();
  auto index = [&](const std::string& path, bool last) {
    std::ptrdiff_t found = -1;
    for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(requests.size()); ++i)
      if (requests[i].path() == path && (last || found < 0)) found = i;
    return found;
  };
  const auto accepted = std::max(index("/api/tasks/1/accept", false), index("/api/tasks/2/accept", false));
  auto first_complete =
      std::min(index("/api/tasks/1/complete", false), index("/api/tasks/2/complete", false));
  ASSERT_GE(accepted, 0);
  ASSERT_GT(first_complete, accepted);  // both were in hand at once
  auto beats_between =
      std::count_if(requests.begin() + accepted, requests.begin() + first_complete,
                    [](const RecordedRequest& r) { return r.path() == "/api/devices/7/heartbeat"; });
  EXPECT_GE(beats_between, 1);
}

}  // namespace
}  // namespace zelvo::worker::testing
