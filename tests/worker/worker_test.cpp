#include "worker/worker.h"

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/async.h"
#include "base/text.h"
#include "device/device.h"
#include "store/files.h"
#include "worker_harness.h"

namespace zelvo::worker::testing {
namespace {

using test::CannedResponse;
using test::RecordedRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const char* const RULE = "==================================================";

CannedResponse answer(int status, const Json& body) {
  return CannedResponse::json(status, body.dump());
}

std::vector<std::string> keys(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(RegistrationRam, RoundsHalvesToEven) {
  EXPECT_EQ(registration_ram_gb(7936), 7.8);  // 7.75
  EXPECT_EQ(registration_ram_gb(5376), 5.2);  // 5.25
  EXPECT_EQ(registration_ram_gb(16384), 16.0);
  EXPECT_EQ(registration_ram_gb(15923), 15.5);  // 15.549...
  EXPECT_EQ(registration_ram_gb(0), 0.0);
}

TEST_F(WorkerTest, RestoresAnOnlineNodeAndRunsUntilStopped) {
  write_state(R"({"node_id": 7, "started_at": null, "tasks_completed": 2, "total_earned": 0.5})");
  stub_.on("GET", "/api/devices/7/status", answer(200, {{"status", "online"}, {"name", "n7"}}));
  stub_.on("POST", "/api/devices/7/heartbeat", answer(200, Json::object()));
  stub_.on("GET", "/api/tasks/pool/assigned/7", answer(200, {{"tasks", Json::array()}}));

  int ready = 0;
  ZelvoWorker w(stub_.url() + "/", "tok", {.timings = fast_timings(), .on_ready = [&] {
                                             ++ready;
                                             // restored, loops not yet begun
                                             EXPECT_EQ(count("GET", "/api/devices/7/status"), 1u);
                                             EXPECT_EQ(count("GET", "/api/tasks/pool/assigned/7"), 0u);
                                           }});
  auto out = run(w, [&] {
    return count("POST", "/api/devices/7/heartbeat") >= 2 &&
           count("GET", "/api/tasks/pool/assigned/7") >= 2 && logs_.count("INFO 📊 运行报告") >= 1;
  });
  EXPECT_TRUE(out.condition_met);
  EXPECT_FALSE(out.failure);

  auto lines = logs_.lines();
  ASSERT_GE(lines.size(), 7u);
  EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 7),
              ElementsAre(std::string("INFO ") + RULE, "INFO   ZELVO Worker v2.0.0 启动",
                          "INFO   服务器: " + stub_.url() + "/", "INFO   历史: 2任务, ¥0.5000",
                          std::string("INFO ") + RULE, "INFO   已有节点ID: 7，尝试恢复...",
                          "INFO   节点恢复成功！状态: online"));
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(count("POST", "/api/devices/register"), 0u);
  EXPECT_EQ(w.node_id(), 7);
  EXPECT_EQ(w.node_info().name, "n7");
  // Restored totals count from the first report on; this run has earned nothing yet.
  EXPECT_EQ(logs_.starting("INFO 📊 运行报告")[0],
            "INFO 📊 运行报告 | 上线 0分钟 | 任务: 2个 | 收益: ¥0.5000 | 时均: ¥0.0000/h");
  EXPECT_TRUE(logs_.has("INFO 正在停止 Worker..."));
  EXPECT_EQ(logs_.count("WARNING"), 0u);
  EXPECT_FALSE(w.running());
  EXPECT_TRUE(w.api().closed());

  // The heartbeat carries the first GPU's load as a float, then the CPU load.
  Json beat = Json::parse(stub_.requests("POST", "/api/devices/7/heartbeat")[0].body);
  EXPECT_THAT(keys(beat), ElementsAre("gpu_load", "cpu_load"));
  EXPECT_TRUE(beat["gpu_load"].is_number_float());
  EXPECT_EQ(beat["gpu_load"], 37.0);
  EXPECT_TRUE(beat["cpu_load"].is_number());
}

TEST_F(WorkerTest, HeartbeatSendsIntegerZeroWithoutAGpuReading) {
  for (const char* script : {"exit 1\n", "echo 'N/A'\n", "sleep 5\n"}) {
    SCOPED_TRACE(script);
    write_tool("nvidia-smi", script);
    write_state(R"({"node_id": 7})");
    stub_.clear_requests();
    stub_.on("GET", "/api/devices/7/status", answer(200, {{"status", "running"}}));
    stub_.on("POST", "/api/devices/7/heartbeat", answer(200, Json::object()));
    stub_.on("GET", "/api/tasks/pool/assigned/7", answer(200, Json::object()));
    Timings t = fast_timings();
    t.gpu_query_limit = 100ms;
    ZelvoWorker w(stub_.url(), "tok", {.timings = t});
    run(w, [&] { return count("POST", "/api/devices/7/heartbeat") >= 1; });
    Json beat = Json::parse(stub_.requests("POST", "/api/devices/7/heartbeat").at(0).body);
    EXPECT_TRUE(beat["gpu_load"].is_number_integer());
    EXPECT_EQ(beat["gpu_load"], 0);
  }
  EXPECT_EQ(logs_.count("WARNING"), 0u);
}

TEST_F(WorkerTest, RegistersAnewWhenTheStoredNodeCannotBeRestored) {
  struct Case {
    const char* name;
    CannedResponse status_answer;
    std::vector<std::string> expected;  // the lines between the attempt and the registration
  };
  const Case cases[] = {
      {"offline",
       answer(200, {{"status", "offline"}}),
       {"INFO   节点恢复成功！状态: offline", "WARNING   节点状态异常(offline)，重新注册"}},
      {"no status",
       answer(200, {{"id", 7}}),
       {"INFO   节点恢复成功！状态: unknown", "WARNING   节点状态异常(unknown)，重新注册"}},
      {"not found", answer(404, {{"detail", "Device not found"}}), {"WARNING   节点恢复失败，重新注册"}},
      {"error page", html_page(500, "<html>oops</html>"), {"WARNING   节点恢复失败，重新注册"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    stub_.clear_requests();
    write_state(
        R"({"node_id": 7, "started_at": "2026-01-01T00:00:00", "tasks_completed": 3, "total_earned": 1.25})");
    stub_.on("GET", "/api/devices/7/status", c.status_answer);
    serve_registration();
    ZelvoWorker w(stub_.url(), "tok", {.timings = fast_timings()});
    auto out = run(w, [&] { return count("GET", "/api/tasks/pool/assigned/42") >= 1; });
    EXPECT_FALSE(out.failure);

    auto lines = logs.lines();
    auto at = std::find(lines.begin(), lines.end(), "INFO   已有节点ID: 7，尝试恢复...");
    ASSERT_NE(at, lines.end());
    std::vector<std::string> after(at + 1, at + 1 + c.expected.size() + 1);
    std::vector<std::string> want = c.expected;
    want.push_back("INFO   检测本机硬件...");
    EXPECT_EQ(after, want);
    EXPECT_EQ(w.node_id(), 42);
    Json saved = state();
    EXPECT_EQ(saved["node_id"], 42);
    EXPECT_EQ(saved["tasks_completed"], 3);
    EXPECT_EQ(saved["total_earned"], 1.25);
  }
}

TEST_F(WorkerTest, RegistrationSendsTheMachineAndSavesTheNode) {
  serve_registration();
  ZelvoWorker w(stub_.url(), "tok", {.timings = fast_timings()});
  auto out = run(w, [&] { return count("GET", "/api/tasks/pool/assigned/42") >= 1; });
  ASSERT_FALSE(out.failure);

  device::DeviceInfo info = device::detect_device();
  auto reg = stub_.requests("POST", "/api/devices/register");
  ASSERT_EQ(reg.size(), 1u);
  Json body = Json::parse(reg[0].body);
  EXPECT_THAT(keys(body), ElementsAre("gpu_name", "cpu_cores", "ram_gb", "os_info", "device_type",
                                      "network_type", "device_hwid"));
  std::string hundred;
  for (int i = 0; i < 50; ++i) hundred += "显卡";
  EXPECT_EQ(body["gpu_name"], hundred);
  EXPECT_EQ(body["cpu_cores"], info.cpu_cores);
  EXPECT_TRUE(body["ram_gb"].is_number_float());
  EXPECT_EQ(body["ram_gb"], registration_ram_gb(info.ram_mb));
  EXPECT_EQ(body["device_type"], "pc");
  EXPECT_EQ(body["network_type"], "unknown");
  EXPECT_TRUE(body["device_hwid"].is_string());
  EXPECT_EQ(Json::parse(stub_.requests("POST", "/api/devices/42/verify").at(0).body),
            (Json{{"code", "v-1"}}));
  EXPECT_EQ(w.node_info().whole, (Json{{"id", 42}, {"gpu_name", GPU_NAME}}));
  EXPECT_EQ(w.node_info().gpu_name, GPU_NAME);

  // No history line without a state file; the registration's lines in order.
  EXPECT_EQ(logs_.count("INFO   历史"), 0u);
  EXPECT_EQ(logs_.count("INFO   已有节点ID"), 0u);
  std::vector<std::string> want = {
      "INFO   检测本机硬件...",
      "INFO   CPU: " + info.cpu_model + " (" + std::to_string(info.cpu_cores) + "核)",
      "INFO   GPU: " + GPU_NAME, "INFO   内存: " + std::to_string(info.ram_mb / 1024) + "GB",
      "INFO   注册节点到平台..."};
  auto lines = logs_.lines();
  auto at = std::find(lines.begin(), lines.end(), want[0]);
  ASSERT_NE(at, lines.end());
  EXPECT_EQ(std::vector<std::string>(at, at + 5), want);
  std::string hwid = body["device_hwid"];
  size_t next = at - lines.begin() + 5;
  if (!hwid.empty()) {
    EXPECT_EQ(lines.at(next++), "INFO   硬件ID: " + take_code_points(hwid, 20) + "...");
  }
  EXPECT_EQ(lines.at(next), "INFO   验证节点 #42...");
  EXPECT_EQ(lines.at(next + 1), "INFO   ✅ 节点 #42 注册成功！指纹: 0123456789abcdef...");

  std::string text = state_text();
  EXPECT_THAT(text, HasSubstr("\"tasks_completed\": 0,"));
  EXPECT_THAT(text, HasSubstr("\"total_earned\": 0.0"));
  EXPECT_EQ(keys(state()),
            (std::vector<std::string>{"node_id", "started_at", "tasks_completed", "total_earned"}));
  EXPECT_TRUE(state()["started_at"].is_string());
}

TEST_F(WorkerTest, FailedRegistrationEndsStartWithTheError) {
  struct Case {
    const char* name;
    bool verify_fails;
  };
  for (const Case& c : {Case{"register refused", false}, Case{"verify refused", true}}) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    stub_.clear_requests();
    const std::string before =
        R"({"node_id": null, "started_at": null, "tasks_completed": 1, "total_earned": 0.5})";
    write_state(before);
    if (c.verify_fails) {
      serve_registration();
      stub_.on("POST", "/api/devices/42/verify", answer(400, {{"detail", "bad code"}}));
    } else {
      stub_.on("POST", "/api/devices/register", answer(500, {{"detail", "boom"}}));
    }
    ZelvoWorker w(stub_.url(), "tok",
                  {.timings = fast_timings(), .on_ready = [] { ADD_FAILURE() << "ready without a node"; }});
    auto out = run(w, [] { return false; });
    ASSERT_TRUE(out.failure);
    EXPECT_THROW(std::rethrow_exception(out.failure), PlatformError);
    EXPECT_TRUE(logs.has(c.verify_fails ? "ERROR Worker 异常: bad code" : "ERROR Worker 异常: boom"));
    EXPECT_TRUE(w.api().closed());
    EXPECT_FALSE(w.running());
    EXPECT_EQ(stub_.requests("GET", "/api/tasks/pool/assigned/42").size(), 0u);
    // A failed verification keeps the unverified node in memory, not in the file.
    EXPECT_EQ(w.node_id(), c.verify_fails ? Json(42) : Json(nullptr));
    EXPECT_EQ(state_text(), before);
  }
}

TEST_F(WorkerTest, UnreachablePlatformEndsStartWithAConnectionFailure) {
  unsigned short port = unused_port();
  const std::string before = R"({"node_id": 7, "started_at": null})";
  write_state(before);
  ZelvoWorker w("http://127.0.0.1:" + std::to_string(port), "tok", {.timings = fast_timings()});
  auto out = run(w, [] { return false; });
  ASSERT_TRUE(out.failure);
  EXPECT_THROW(std::rethrow_exception(out.failure), http::ConnectError);
  EXPECT_TRUE(logs_.has("WARNING   节点恢复失败，重新注册"));
  EXPECT_EQ(logs_.count("ERROR Worker 异常: "), 1u);
  EXPECT_EQ(state_text(), before);
}

TEST_F(WorkerTest, DamagedStateFileEndsStartBeforeTheBanner) {
  for (const char* text : {"", "{not json", "[1]", R"({"tasks_completed": "many"})",
                           R"({"tasks_completed": 1e23})", R"({"tasks_completed": -3})",
                           R"({"tasks_completed": 18446744073709551615})", R"({"total_earned": "1.5"})"}) {
    SCOPED_TRACE(text);
    LogCapture logs;
    write_state(text);
    ZelvoWorker w(stub_.url(), "tok", {.timings = fast_timings(), .on_ready = [] {
                                         ADD_FAILURE() << "ready from a damaged state";
                                       }});
    auto out = run(w, [] { return false; });
    EXPECT_TRUE(out.failure);
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_TRUE(w.api().closed());
    EXPECT_EQ(state_text(), text);
  }
  EXPECT_TRUE(stub_.requests().empty());
}

TEST_F(WorkerTest, PollStartsAtMostThreeHandlers) {
  write_state(R"({"node_id": 7})");
  stub_.on("GET", "/api/devices/7/status", answer(200, {{"status", "online"}}));
  stub_.on("POST", "/api/devices/7/heartbeat", answer(200, Json::object()));
  Json five = {{"tasks", Json::array({{{"id", 1}}, {{"id", 2}}, {{"id", 3}}, {{"id", 4}}, {{"id", 5}}})}};
  stub_.on("GET", "/api/tasks/pool/assigned/7", answer(200, five));
  // Fetching a task takes long, so the handlers are still running at the next polls.
  for (int id = 1; id <= 5; ++id) {
    CannedResponse slow = answer(200, {{"id", id}, {"type", "benchmark"}});
    slow.delay = 2s;
    stub_.on("GET", "/api/tasks/" + std::to_string(id), slow);
  }
  Timings t = fast_timings();
  t.stop_grace = 0ms;  // the handlers in hand are cancelled at the stop
  ZelvoWorker w(stub_.url(), "tok", {.timings = t});
  auto out = run(w, [&] { return count("GET", "/api/tasks/pool/assigned/7") >= 3; });
  EXPECT_TRUE(out.condition_met);
  EXPECT_FALSE(out.failure);

  auto received = logs_.starting("INFO 📦");
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(received[0], "INFO 📦 收到 5 个推送任务！(已并行 0/3)");
  EXPECT_EQ(received[1], "INFO 📦 收到 5 个推送任务！(已并行 3/3)");
  EXPECT_THAT(logs_.starting("INFO 🔧"), ElementsAre("INFO 🔧 处理推送任务 #1...", "INFO 🔧 处理推送任务 #2...",
                                                    "INFO 🔧 处理推送任务 #3..."));
  EXPECT_EQ(count("GET", "/api/tasks/4"), 0u);
  // Stopped without a grace while the three handlers waited: they were cancelled, nothing
  // was accepted.
  EXPECT_EQ(stub_.requests("POST", "/api/tasks/1/accept").size(), 0u);
  EXPECT_EQ(logs_.count("INFO   类型"), 0u);
}

TEST_F(WorkerTest, PollFailuresBackOffAndKeepPolling) {
  CannedResponse dropped;
  dropped.close_without_answer = true;
  CannedResponse slow = answer(200, {{"tasks", Json::array()}});
  slow.delay = 2s;
  struct Case {
    const char* name;
    CannedResponse poll;
    std::string error;  // the expected failure text; empty: any
  };
  const Case cases[] = {
      {"platform error", answer(500, {{"detail", "db down"}}), "db down"},
      {"no detail", answer(503, Json::object()), "HTTP 503"},
      {"html", html_page(502, "<html>Bad Gateway</html>"), ""},
      {"slow", slow, ""},
      {"dropped", dropped, ""},
      {"not an object", answer(200, Json::array()), ""},
      {"tasks not a list", answer(200, {{"tasks", "none"}}), ""},
      {"entry without id", answer(200, {{"tasks", Json::array({{{"task", 1}}})}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    stub_.clear_requests();
    write_state(R"({"node_id": 7, "tasks_completed": 1, "total_earned": 0.5})");
    stub_.on("GET", "/api/devices/7/status", answer(200, {{"status", "online"}}));
    stub_.on("POST", "/api/devices/7/heartbeat", answer(200, Json::object()));
    stub_.on("GET", "/api/tasks/pool/assigned/7", c.poll);
    Timings t = fast_timings();
    t.request_timeout = SHORT_TIMEOUT;
    ZelvoWorker w(stub_.url(), "tok", {.timings = t});
    auto out = run(w, [&] { return logs.count("WARNING 📡 任务轮询断开") >= 2; });
    EXPECT_TRUE(out.condition_met);
    EXPECT_FALSE(out.failure);
    auto warnings = logs.starting("WARNING 📡 任务轮询断开");
    ASSERT_GE(warnings.size(), 1u);
    // The first pause is 1 s give or take a fifth.
    std::string first = "WARNING 📡 任务轮询断开 (第1次重连, 1s后): ";
    EXPECT_EQ(warnings[0].rfind(first, 0), 0u) << warnings[0];
    if (!c.error.empty()) {
      EXPECT_EQ(warnings[0], first + c.error);
    }
    EXPECT_EQ(state()["tasks_completed"], 1);
  }
}

TEST_F(WorkerTest, AnEntryWithoutIdFailsThePollAfterStartingTheEarlierOnes) {
  write_state(R"({"node_id": 7})");
  stub_.on("GET", "/api/devices/7/status", answer(200, {{"status", "online"}}));
  stub_.on("POST", "/api/devices/7/heartbeat", answer(200, Json::object()));
  stub_.on("GET", "/api/tasks/pool/assigned/7",
           answer(200, {{"tasks", Json::array({{{"id", 1}}, {{"name", "x"}}, {{"id", 3}}})}}));
  ZelvoWorker w(stub_.url(), "tok", {.timings = fast_timings()});
  run(w, [&] { return logs_.count("WARNING 📡 任务轮询断开") >= 1 && count("GET", "/api/tasks/1") >= 1; });
  EXPECT_EQ(logs_.starting("INFO 📦")[0], "INFO 📦 收到 3 个推送任务！(已并行 0/3)");
  EXPECT_EQ(count("GET", "/api/tasks/3"), 0u);
}

TEST_F(WorkerTest, HeartbeatAndPollShareTheReconnectCount) {
  write_state(R"({"node_id": 7})");
  stub_.on("GET", "/api/devices/7/status", answer(200, {{"status", "online"}}));
  CannedResponse slow = answer(200, Json::object());
  slow.delay = 1s;
  stub_.on("POST", "/api/devices/7/heartbeat", slow);  // every heartbeat times out
  stub_.on("GET", "/api/tasks/pool/assigned/7", answer(500, {{"detail", "down"}}));
  Timings t = fast_timings();
  t.request_timeout = 100ms;
  ZelvoWorker w(stub_.url(), "tok", {.timings = t});
  auto out = run(w, [&] { return logs_.count("WARNING 📡 心跳连接断开") >= 3; });
  EXPECT_TRUE(out.condition_met);

  // One count for both loops: taken in log order, the counts run 1, 2, 3 … without a gap
  // and both loops contribute.
  std::vector<int> counts;
  for (const auto& l : logs_.lines()) {
    if (l.rfind("WARNING 📡", 0) != 0) continue;
    size_t at = l.find("(第");
    counts.push_back(std::stoi(l.substr(at + std::string("(第").size())));
  }
  for (size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i], static_cast<int>(i) + 1);
  EXPECT_GE(logs_.count("WARNING 📡 任务轮询断开"), 1u);
  EXPECT_GE(w.reconnect_count(), 3);
}

TEST_F(WorkerTest, ASuccessfulHeartbeatResetsBothCounts) {
  write_state(R"({"node_id": 7})");
  stub_.on("GET", "/api/devices/7/status", answer(200, {{"status", "online"}}));
  stub_.on("GET", "/api/tasks/pool/assigned/7", answer(200, {{"tasks", Json::array()}}));
  // Time-out, error, success, time-out, error, then success for good.
  auto beats = std::make_shared<std::atomic<int>>(0);
  stub_.on("POST", "/api/devices/7/heartbeat", [beats](const RecordedRequest&) {
    int n = ++*beats;
    CannedResponse r = answer(200, Json::object());
    if (n == 1 || n == 4) r.delay = 2s;
    if (n == 2 || n == 5) r = answer(502, {{"detail", "gateway"}});
    return r;
  });
  Timings t = fast_timings();
  t.request_timeout = SHORT_TIMEOUT;
  t.poll_first_pause = std::chrono::hours(1);  // keeps the poll's own resets out of the way
  ZelvoWorker w(stub_.url(), "tok", {.timings = t});
  auto out = run(
      w, [&] { return *beats >= 6; }, Ending::Cancel);
  EXPECT_TRUE(out.condition_met);
  EXPECT_FALSE(out.failure);

  std::vector<std::string> failures;
  for (const auto& l : logs_.lines())
    if (l.rfind("WARNING 📡", 0) == 0 || l.rfind("WARNING ⚠️", 0) == 0)
      failures.push_back(l.substr(0, l.find("次重连")));
  EXPECT_THAT(failures,
              ElementsAre("WARNING 📡 心跳连接断开 (第1", "WARNING ⚠️  心跳异常 (2/10): gateway",
                          "WARNING 📡 心跳连接断开 (第1", "WARNING ⚠️  心跳异常 (2/10): gateway"));
  EXPECT_EQ(w.heartbeat_failures(), 0);
  EXPECT_EQ(w.reconnect_count(), 0);
  EXPECT_TRUE(logs_.has("INFO Worker 协程被取消"));
  EXPECT_TRUE(w.api().closed());
}

TEST_F(WorkerTest, WatchdogRegistersAgainWhenTheNodeIsDropped) {
  struct Case {
    std::string status;
    bool registers;
  };
  for (const Case& c :
       {Case{"banned", true}, Case{"deregistered", true}, Case{"error", true}, Case{"offline", false}}) {
    SCOPED_TRACE(c.status);
    LogCapture logs;
    stub_.clear_requests();
    write_state(R"({"node_id": 7})");
    auto calls = std::make_shared<std::atomic<int>>(0);
    // The restore sees the node online; the watchdog's first look finds it dropped.
    std::string dropped = c.status;
    stub_.on("GET", "/api/devices/7/status", [calls, dropped](const RecordedRequest&) {
      return answer(200, {{"status", ++*calls == 1 ? std::string("online") : dropped}});
    });
    stub_.on("POST", "/api/devices/7/heartbeat", answer(200, Json::object()));
    stub_.on("GET", "/api/tasks/pool/assigned/7", answer(200, {{"tasks", Json::array()}}));
    serve_registration();
    stub_.on("GET", "/api/devices/42/status", answer(200, {{"status", "online"}}));
    ZelvoWorker w(stub_.url(), "tok", {.timings = fast_timings()});
    run(w, [&] {
      return c.registers ? count("GET", "/api/tasks/pool/assigned/42") >= 1 &&
                               count("GET", "/api/devices/42/status") >= 1
                         : *calls >= 3;
    });
    std::string warning = "WARNING 🐕 看门狗: 节点状态异常(" + c.status + ")，自动重注册...";
    if (c.registers) {
      auto lines = logs.lines();
      auto at = std::find(lines.begin(), lines.end(), warning);
      ASSERT_NE(at, lines.end());
      EXPECT_EQ(*(at + 1), "INFO   检测本机硬件...");
      EXPECT_TRUE(logs.has("INFO   ✅ 节点 #42 注册成功！指纹: 0123456789abcdef..."));
      EXPECT_EQ(state()["node_id"], 42);
      EXPECT_EQ(w.node_id(), 42);
    } else {
      EXPECT_EQ(logs.count("WARNING"), 0u);
      EXPECT_EQ(count("POST", "/api/devices/register"), 0u);
      EXPECT_EQ(w.node_id(), 7);
    }
  }
}

TEST_F(WorkerTest, WatchdogIgnoresItsFailures) {
  write_state(R"({"node_id": 7})");
  auto calls = std::make_shared<std::atomic<int>>(0);
  stub_.on("GET", "/api/devices/7/status", [calls](const RecordedRequest&) {
    return ++*calls == 1 ? answer(200, {{"status", "online"}}) : answer(404, {{"detail", "gone"}});
  });
  stub_.on("POST", "/api/devices/7/heartbeat", answer(200, Json::object()));
  stub_.on("GET", "/api/tasks/pool/assigned/7", answer(200, {{"tasks", Json::array()}}));
  ZelvoWorker w(stub_.url(), "tok", {.timings = fast_timings()});
  run(w, [&] { return *calls >= 3; });
  EXPECT_EQ(logs_.count("WARNING"), 0u);
  EXPECT_EQ(count("POST", "/api/devices/register"), 0u);
  EXPECT_EQ(logs_.count("INFO 📊"), 0u);  // no completed tasks: no report
}

struct TaskCase {
  const char* name;
  Json task;              // as GET /api/tasks/5 answers
  CannedResponse accept;  // the answer to the accept request
  CannedResponse complete;
  bool counted;                         // whether the task counts as completed
  double earned;                        // the earnings then added
  std::vector<std::string> last_lines;  // the handler's last log lines, when given
  std::string warning = {};             // how every warning begins; empty: none is logged
};

class TaskPipelineTest : public WorkerTest {
 protected:
  void run_task(const TaskCase& c) {
    LogCapture logs;
    stub_.clear_requests();
    write_state(
        R"({"node_id": 7, "started_at": "2026-01-01T00:00:00", "tasks_completed": 7, "total_earned": 1.5})");
    std::filesystem::remove_all(home_.path() / ".zelvo/outbox");
    stub_.on("GET", "/api/devices/7/status", answer(200, {{"status", "online"}}));
    stub_.on("POST", "/api/devices/7/heartbeat", answer(200, Json::object()));
    auto polls = std::make_shared<std::atomic<int>>(0);
    stub_.on("GET", "/api/tasks/pool/assigned/7", [polls](const RecordedRequest&) {
      return answer(200, {{"tasks", ++*polls == 1 ? Json::array({{{"id", 5}}}) : Json::array()}});
    });
    stub_.on("GET", "/api/tasks/5", answer(200, c.task));
    stub_.on("POST", "/api/tasks/5/accept", c.accept);
    stub_.on("POST", "/api/tasks/5/complete", c.complete);
    ZelvoWorker w(stub_.url(), "tok", {.timings = fast_timings()});
    const std::string before = state_text();
    // Done once a poll after the handler's end has reaped it. A few polls after its last
    // request give a wrong count time to show.
    auto out = run(w, [&] {
      if (c.counted) return w.tasks_completed() == 8 && *polls >= 3;
      auto requests = stub_.requests();
      auto last = std::find_if(requests.rbegin(), requests.rend(), [](const RecordedRequest& r) {
        return r.path().rfind("/api/tasks/5", 0) == 0;
      });
      auto later_polls = std::count_if(requests.rbegin(), last, [](const RecordedRequest& r) {
        return r.path() == "/api/tasks/pool/assigned/7";
      });
      // A kept result is sent again and again: its warnings say when it has been.
      if (!c.warning.empty() && logs.count(c.warning) >= 3) return true;
      return logs.count("INFO 🔧") == 1 && last != requests.rend() && later_polls >= 5;
    });
    EXPECT_FALSE(out.failure);

    EXPECT_EQ(logs.starting("INFO 🔧")[0], "INFO 🔧 处理推送任务 #5...");
    if (c.counted) {
      EXPECT_EQ(w.tasks_completed(), 8);
      EXPECT_DOUBLE_EQ(w.total_earned(), 1.5 + c.earned);
      Json saved = state();
      EXPECT_EQ(saved["node_id"], 7);
      EXPECT_EQ(saved["tasks_completed"], 8);
      EXPECT_DOUBLE_EQ(saved["total_earned"].get<double>(), 1.5 + c.earned);
      EXPECT_TRUE(saved["total_earned"].is_number_float());
      Json report = Json::parse(stub_.requests("POST", "/api/tasks/5/complete").at(0).body);
      EXPECT_THAT(keys(report), ElementsAre("actual_cost", "result", "duration_seconds"));
      EXPECT_EQ(Json::parse(stub_.requests("POST", "/api/tasks/5/accept").at(0).body),
                (Json{{"node_id", 7}}));
    } else {
      EXPECT_EQ(w.tasks_completed(), 7);
      EXPECT_EQ(state_text(), before);
      EXPECT_EQ(logs.count("INFO   ✅ 任务"), 0u);
    }
    if (!c.last_lines.empty()) {
      auto lines = logs.lines();
      std::vector<std::string> handler;
      for (auto& l : lines)
        if (l.rfind("INFO  ", 0) == 0 && l.find("节点") == std::string::npos) handler.push_back(l);
      ASSERT_GE(handler.size(), c.last_lines.size());
      EXPECT_EQ(std::vector<std::string>(handler.end() - c.last_lines.size(), handler.end()), c.last_lines);
    }
    if (c.warning.empty()) {
      EXPECT_EQ(logs.count("WARNING"), 0u);
    } else {
      EXPECT_GE(logs.count(c.warning), 1u) << ::testing::PrintToString(logs.lines());
      EXPECT_EQ(logs.count("WARNING"), logs.count(c.warning)) << ::testing::PrintToString(logs.lines());
    }
    // A result is kept only while the platform has not settled it.
    EXPECT_EQ(std::filesystem::exists(home_.path() / ".zelvo/outbox/task-5.json"),
              c.warning.starts_with("WARNING ⚠️ 任务 #5 结果上报失败"));
  }
};

TEST_F(TaskPipelineTest, CompletesReportsAndSavesTheTotals) {
  run_task({"compute",
            {{"id", 5},
             {"type", "compute"},
             {"model", "m1"},
             {"prompt", R"({"workload": "pi", "iterations": 10})"}},
            answer(200, Json::object()),
            answer(200, {{"earnings", 0.25}}),
            true,
            0.25,
            {"INFO   类型: compute | 模型: m1", "INFO   ✅ 已接受任务 #5", "INFO   ⏳ 执行中...",
             "INFO   ✅ 任务 #5 完成！", "INFO      ⏱ 耗时: 0.0s", "INFO      💰 收益: ¥0.2500",
             "INFO      📊 累计: ¥1.7500 (8个任务)"}});
  Json report = Json::parse(stub_.requests("POST", "/api/tasks/5/complete").at(0).body);
  EXPECT_EQ(Json::parse(report["result"].get<std::string>())["iterations"], 10);
}

TEST_F(TaskPipelineTest, HandlesEveryKindOfTaskAndAnswer) {
  const TaskCase cases[] = {
      {"no earnings",
       {{"id", 5}, {"type", "compute"}, {"prompt", R"({"iterations": 3})"}},
       answer(200, Json::object()),
       answer(200, Json::object()),
       true,
       0.0,
       {"INFO      💰 收益: ¥0.0000", "INFO      📊 累计: ¥1.5000 (8个任务)"}},
      {"strange type and prompt",
       {{"id", 5}, {"type", Json::array({1})}, {"prompt", {{"a", 1}}}},
       answer(200, Json::object()),
       answer(200, {{"earnings", 1}}),
       true,
       1.0,
       {}},
      {"numeric type, null prompt",
       {{"id", 5}, {"type", 7}, {"prompt", nullptr}},
       answer(200, Json::object()),
       answer(200, {{"earnings", 0.5}}),
       true,
       0.5,
       {}},
      {"accept refused",
       {{"id", 5}, {"type", "compute"}},
       answer(409, {{"detail", "taken"}}),
       answer(200, {{"earnings", 1}}),
       false,
       0,
       {},
       "WARNING ⚠️ 任务 #5 失败 (接受任务): taken"},
      {"unusable compute prompt",
       {{"id", 5}, {"type", "compute"}, {"prompt", "[1, 2]"}},
       answer(200, Json::object()),
       answer(200, {{"earnings", 1}}),
       false,
       0,
       {"INFO   ✅ 已接受任务 #5", "INFO   ⏳ 执行中..."},
       "WARNING ⚠️ 任务 #5 失败 (执行任务): "},
      {"earnings not a number",
       {{"id", 5}, {"type", "compute"}, {"prompt", R"({"iterations": 3})"}},
       answer(200, Json::object()),
       answer(200, {{"earnings", "lots"}}),
       false,
       0,
       {},
       "WARNING   ⚠️ 任务 #5 的收益无效，不计入: \"lots\""},
      {"earnings beyond range",
       {{"id", 5}, {"type", "compute"}, {"prompt", R"({"iterations": 3})"}},
       answer(200, Json::object()),
       CannedResponse::json(200, R"({"earnings": 1e999})"),
       false,
       0,
       {},
       "WARNING ⚠️ 任务 #5 结果上报失败，"},
      {"negative earnings",
       {{"id", 5}, {"type", "compute"}, {"prompt", R"({"iterations": 3})"}},
       answer(200, Json::object()),
       answer(200, {{"earnings", -2.5}}),
       false,
       0,
       {},
       "WARNING   ⚠️ 任务 #5 的收益无效，不计入: -2.5"},
      {"complete answers html",
       {{"id", 5}, {"type", "compute"}, {"prompt", R"({"iterations": 3})"}},
       answer(200, Json::object()),
       html_page(500, "<html/>"),
       false,
       0,
       {},
       "WARNING ⚠️ 任务 #5 结果上报失败，"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_task(c);
  }
}

// One completed task serving a platform with node 7.
void serve_one_task(test::HttpStub& stub, double earnings) {
  stub.on("GET", "/api/devices/7/status", answer(200, {{"status", "online"}}));
  stub.on("POST", "/api/devices/7/heartbeat", answer(200, Json::object()));
  auto polls = std::make_shared<std::atomic<int>>(0);
  stub.on("GET", "/api/tasks/pool/assigned/7", [polls](const RecordedRequest&) {
    return answer(200, {{"tasks", ++*polls == 1 ? Json::array({{{"id", 5}}}) : Json::array()}});
  });
  stub.on("GET", "/api/tasks/5",
          answer(200, {{"id", 5}, {"type", "compute"}, {"prompt", R"({"iterations": 3})"}}));
  stub.on("POST", "/api/tasks/5/accept", answer(200, Json::object()));
  stub.on("POST", "/api/tasks/5/complete", answer(200, {{"earnings", earnings}}));
}

// A state write that fails is logged once and made good at the next change.
TEST_F(WorkerTest, AFailedStateWriteIsLoggedAndRetried) {
  write_state(R"({"node_id": 7, "tasks_completed": 1, "total_earned": 1.0})");
  stub_.on("GET", "/api/devices/7/status", answer(200, {{"status", "online"}}));
  stub_.on("POST", "/api/devices/7/heartbeat", answer(200, Json::object()));
  auto next = std::make_shared<std::atomic<int>>(0);  // the task the next poll lists, 0 for none
  stub_.on("GET", "/api/tasks/pool/assigned/7", [next](const RecordedRequest&) {
    int id = next->exchange(0);
    return answer(200, {{"tasks", id ? Json::array({{{"id", id}}}) : Json::array()}});
  });
  for (int id : {5, 6, 8}) {
    const std::string path = "/api/tasks/" + std::to_string(id);
    stub_.on("GET", path, answer(200, {{"id", id}, {"type", "compute"}, {"prompt", R"({"iterations": 3})"}}));
    stub_.on("POST", path + "/accept", answer(200, Json::object()));
    stub_.on("POST", path + "/complete", answer(200, {{"earnings", 0.5}}));
  }
  ZelvoWorker w(stub_.url(), "tok", {.timings = fast_timings()});
  int phase = 0;
  auto out = run(w, [&] {
    switch (phase) {
      case 0:  // started: the state file is replaced by a directory, which no rename replaces
        if (count("GET", "/api/tasks/pool/assigned/7") == 0) return false;
        std::filesystem::remove(state_path());
        std::filesystem::create_directory(state_path());
        *next = 5;
        phase = 1;
        return false;
      case 1:
        if (w.tasks_completed() != 2) return false;
        *next = 6;
        phase = 2;
        return false;
      case 2:
        if (w.tasks_completed() != 3) return false;
        std::filesystem::remove(state_path());
        *next = 8;
        phase = 3;
        return false;
      default:
        return w.tasks_completed() == 4 && std::filesystem::is_regular_file(state_path());
    }
  });
  EXPECT_TRUE(out.condition_met);
  auto errors = logs_.starting("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("ERROR ❌ 状态文件写入失败 " + state_path().string() + ": "));
  EXPECT_EQ(state()["tasks_completed"], 4);
  EXPECT_DOUBLE_EQ(state()["total_earned"].get<double>(), 2.5);
}

// The hourly rate is this run's: a large restored total must not inflate it.
TEST_F(WorkerTest, HourlyRateCountsOnlyThisRunsEarnings) {
  write_state(R"({"node_id": 7, "tasks_completed": 2, "total_earned": 100.0})");
  serve_one_task(stub_, 0.5);
  ZelvoWorker w(stub_.url(), "tok", {.timings = fast_timings()});
  auto begin = std::chrono::steady_clock::now();
  std::string report;
  run(w, [&] {
    // Wait for a report after the task and at least a whole second of uptime.
    if (std::chrono::steady_clock::now() - begin < 1200ms) return false;
    auto reports = logs_.starting("INFO 📊 运行报告");
    if (reports.empty() || !contains(reports.back(), "任务: 3个")) return false;
    report = reports.back();
    return true;
  });
  ASSERT_FALSE(report.empty());
  EXPECT_THAT(report, HasSubstr("| 收益: ¥100.5000 |"));  // the total stays the total
  double rate = std::stod(report.substr(report.find("时均: ¥") + std::string("时均: ¥").size()));
  // 0.5 earned over at least one second: at most 1800 per hour (the history would give
  // more than 36000 over the few seconds this takes).
  EXPECT_GT(rate, 0.0);
  EXPECT_LE(rate, 1800.0);
}

// The count stops at the largest one the state file can hold; the earnings still add up.
TEST_F(WorkerTest, TheTaskCountSaturatesInsteadOfOverflowing) {
  write_state(R"({"node_id": 7, "tasks_completed": 9007199254740992, "total_earned": 1.0})");
  serve_one_task(stub_, 0.5);
  ZelvoWorker w(stub_.url(), "tok", {.timings = fast_timings()});
  run(w, [&] { return count("POST", "/api/tasks/5/complete") == 1 && state()["total_earned"] == 1.5; });
  EXPECT_EQ(w.tasks_completed(), store::MAX_TASK_COUNT);
  EXPECT_EQ(state()["tasks_completed"], store::MAX_TASK_COUNT);
  EXPECT_DOUBLE_EQ(w.total_earned(), 1.5);
}

TEST_F(WorkerTest, CancellingStartEndsItNormally) {
  write_state(R"({"node_id": 7})");
  stub_.on("GET", "/api/devices/7/status", answer(200, {{"status", "online"}}));
  stub_.on("POST", "/api/devices/7/heartbeat", answer(200, Json::object()));
  stub_.on("GET", "/api/tasks/pool/assigned/7", answer(200, {{"tasks", Json::array()}}));
  ZelvoWorker w(stub_.url(), "tok", {.timings = fast_timings()});
  auto out = run(
      w, [&] { return count("GET", "/api/tasks/pool/assigned/7") >= 1; }, Ending::Cancel);
  EXPECT_TRUE(out.condition_met);
  EXPECT_FALSE(out.failure);
  EXPECT_TRUE(logs_.has("INFO Worker 协程被取消"));
  EXPECT_FALSE(logs_.has("INFO 正在停止 Worker..."));
  EXPECT_EQ(logs_.count("ERROR"), 0u);
  EXPECT_FALSE(w.running());
  EXPECT_TRUE(w.api().closed());
}

// The client reports an exchange cut short by the cancellation as a failure of its own; it
// still ends the worker as a cancellation.
TEST_F(WorkerTest, CancellingDuringARequestEndsItNormally) {
  write_state(R"({"node_id": 7})");
  stub_.on("GET", "/api/devices/7/status", answer(200, {{"status", "online"}}));
  CannedResponse slow = answer(200, Json::object());
  slow.delay = 2s;
  stub_.on("POST", "/api/devices/7/heartbeat", slow);
  stub_.on("GET", "/api/tasks/pool/assigned/7", answer(200, {{"tasks", Json::array()}}));
  ZelvoWorker w(stub_.url(), "tok", {.timings = fast_timings()});
  auto out = run(
      w, [&] { return count("POST", "/api/devices/7/heartbeat") >= 1; }, Ending::Cancel);
  EXPECT_TRUE(out.condition_met);
  EXPECT_FALSE(out.failure) << error_text(out.failure);
  EXPECT_TRUE(logs_.has("INFO Worker 协程被取消"));
  EXPECT_EQ(logs_.count("ERROR"), 0u);
  EXPECT_EQ(logs_.count("WARNING"), 0u);
}

}  // namespace
}  // namespace zelvo::worker::testing
