// The worker against a platform that answers as an attacker would: nesting that would
// overflow the stack, ids that would rewrite the request, bodies that would fill the memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "worker_harness.h"

namespace zelvo::worker::testing {
namespace {

using test::CannedResponse;
using test::RecordedRequest;
using ::testing::HasSubstr;

CannedResponse answer(int status, std::string body) {
  return CannedResponse::json(status, std::move(body));
}

std::string deep(const std::string& member, int depth = 30000) {
  return "{\"" + member + "\": " + std::string(static_cast<size_t>(depth), '[') +
         std::string(static_cast<size_t>(depth), ']') + "}";
}

CannedResponse oversized(bool chunked) {
  // 9 MiB of small elements: parsed, it would take many times that.
  std::string body = "{\"tasks\": [";
  while (body.size() < 9u * 1024 * 1024) body += "1,";
  body += "1]}";
  CannedResponse r = answer(200, std::move(body));
  r.chunked = chunked;
  return r;
}

const std::string STATE = R"({"node_id": 7, "started_at": null, "tasks_completed": 3, "total_earned": 1.5})";

// Before the loops: the answer ends start() with a clean failure and leaves the file as it was.
TEST_F(WorkerTest, HostileRegistrationAnswersEndStartCleanly) {
  const struct {
    const char* name;
    CannedResponse response;
    const char* error;
  } cases[] = {
      {"deep answer", answer(200, deep("node_id")), "nesting deeper than 128 levels"},
      {"deep error detail", answer(401, deep("detail")), "nesting deeper than 128 levels"},
      {"oversized answer", oversized(false), "应答超过 8 MiB，已拒收"},
      {"oversized chunked answer", oversized(true), "应答超过 8 MiB，已拒收"},
      {"no node id", answer(200, R"({"verify_code": "v"})"), "注册应答中没有可用的 node_id: null"},
      {"node id 0", answer(200, R"({"node_id": 0})"), "没有可用的 node_id: 0"},
      {"node id object", answer(200, R"({"node_id": {"a": 1}})"), "没有可用的 node_id: {\"a\": 1}"},
      {"node id true", answer(200, R"({"node_id": true})"), "没有可用的 node_id: true"},
      {"node id a path part", answer(200, R"({"node_id": ".."})"), "没有可用的 node_id: \"..\""},
      {"node id with a line end", answer(200, R"({"node_id": "7\r\nX"})"), "没有可用的 node_id"},
  };
  const std::string before = R"({"node_id": null, "started_at": null, "tasks_completed": 3})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    write_state(before);
    stub_.on("POST", "/api/devices/register", c.response);
    ZelvoWorker w(stub_.url(), "tok", {.timings = fast_timings()});
    auto out = run(w, [] { return false; });
    ASSERT_TRUE(out.failure);
    try {
      std::rethrow_exception(out.failure);
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
    EXPECT_EQ(state_text(), before);
    EXPECT_FALSE(logs.has("INFO   验证节点 #null..."));
    EXPECT_EQ(count("POST", "/api/devices/null/verify"), 0u);
  }
}

// In the loops: a poll that fails is logged and retried; a handler that fails says so once.
TEST_F(WorkerTest, HostileAnswersInTheLoopsAreFailuresNotCrashes) {
  const struct {
    const char* name;
    CannedResponse poll, task, complete;
    const char* warning;                    // in the poll's warning, else nullptr when the handler fails
    const char* handler_warning = nullptr;  // how the handler's warnings begin
  } cases[] = {
      {"deep task list", answer(200, deep("tasks")), {}, {}, "nesting deeper than 128 levels"},
      {"deep poll error", answer(500, deep("detail")), {}, {}, "nesting deeper than 128 levels"},
      {"oversized task list", oversized(false), {}, {}, "应答超过 8 MiB，已拒收"},
      {"oversized chunked task list", oversized(true), {}, {}, "应答超过 8 MiB，已拒收"},
      {"deep model",
       answer(200, R"({"tasks": [{"id": 5}]})"),
       answer(200, deep("model")),
       {},
       nullptr,
       "WARNING ⚠️ 任务 #5 失败 (获取任务): "},
      {"deep earnings", answer(200, R"({"tasks": [{"id": 5}]})"),
       answer(200, R"({"id": 5, "type": "compute", "prompt": "{}"})"), answer(200, deep("earnings")), nullptr,
       "WARNING ⚠️ 任务 #5 结果上报失败，"},
      {"earnings as text", answer(200, R"({"tasks": [{"id": 5}]})"),
       answer(200, R"({"id": 5, "type": "compute", "prompt": "{}"})"), answer(200, R"({"earnings": "lots"})"),
       nullptr, "WARNING   ⚠️ 任务 #5 的收益无效，不计入: \"lots\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    stub_.clear_requests();
    write_state(STATE);
    std::filesystem::remove_all(home_.path() / ".zelvo/outbox");
    stub_.on("GET", "/api/devices/7/status", answer(200, R"({"status": "online"})"));
    stub_.on("POST", "/api/devices/7/heartbeat", answer(200, "{}"));
    stub_.on("GET", "/api/tasks/pool/assigned/7", c.poll);
    stub_.on("GET", "/api/tasks/5", c.task);
    stub_.on("POST", "/api/tasks/5/accept", answer(200, "{}"));
    stub_.on("POST", "/api/tasks/5/complete", c.complete);
    ZelvoWorker w(stub_.url(), "tok", {.timings = fast_timings()});
    auto out = run(w, [&] {
      return c.warning ? logs.count("WARNING 📡 任务轮询断开") >= 2
                       : count("GET", "/api/tasks/pool/assigned/7") >= 4;
    });
    EXPECT_FALSE(out.failure);
    if (c.warning) {
      ASSERT_GE(logs.count("WARNING 📡 任务轮询断开"), 1u);
      EXPECT_THAT(logs.starting("WARNING 📡 任务轮询断开")[0], HasSubstr(c.warning));
    } else {
      // Every failure on a task's road is one warning that names the task.
      EXPECT_GE(logs.count(c.handler_warning), 1u) << ::testing::PrintToString(logs.lines());
      EXPECT_EQ(logs.count("WARNING"), logs.count(c.handler_warning))
          << ::testing::PrintToString(logs.lines());
      EXPECT_EQ(w.tasks_completed(), 3);
    }
    EXPECT_EQ(state_text(), STATE);
  }
}

// Ids from the platform go into paths as one encoded segment: a line end or a path part in
// a task id cannot reach another route, and a node id in any script is used as issued.
TEST_F(WorkerTest, PlatformIdsStayOnePathSegment) {
  const std::string node = "/api/devices/%E8%8A%82%E7%82%B9%2F7%20%C3%A4";  // 节点/7 ä
  stub_.on("POST", "/api/devices/register", answer(200, R"({"node_id": "节点/7 ä", "verify_code": "v"})"));
  stub_.on("POST", node + "/verify", answer(200, "{}"));
  stub_.on("GET", "/api/tasks/pool/assigned/%E8%8A%82%E7%82%B9%2F7%20%C3%A4",
           answer(200, R"({"tasks": [{"id": "../../devices/register?x=1#"}, {"id": "5\r\nX-Evil: 1"}]})"));
  ZelvoWorker w(stub_.url(), "tok", {.timings = fast_timings()});
  auto out = run(w, [&] {
    return !stub_.requests("GET", "/api/tasks/..%2F..%2Fdevices%2Fregister%3Fx%3D1%23").empty() &&
           !stub_.requests("GET", "/api/tasks/5%0D%0AX-Evil%3A%201").empty();
  });
  EXPECT_FALSE(out.failure);
  EXPECT_EQ(stub_.requests("POST", "/api/devices/register").size(), 1u);
  EXPECT_EQ(stub_.requests("POST", node + "/verify").size(), 1u);
  for (const RecordedRequest& r : stub_.requests()) {
    EXPECT_EQ(r.target.find_first_of("\r\n"), std::string::npos) << r.target;
    EXPECT_EQ(r.header("X-Evil"), "");
  }
  EXPECT_EQ(state()["node_id"], "节点/7 ä");
}

// A stored node id that the platform could not have issued is dropped with a warning, and
// the worker registers afresh; an ordinary one, in any script, is restored.
TEST_F(WorkerTest, OnlyAUsableStoredNodeIdIsRestored) {
  const struct {
    std::string name;
    Json id;
    bool usable;
  } cases[] = {
      {"integer", 7, true},
      {"text of id characters", "node-7._~A", true},
      {"128 characters", std::string(128, 'a'), true},
      {"slash", "../7", true},
      {"blank", "7 8", true},
      {"non-ASCII", "节点7", true},
      {"line end", "7\r\nX-Evil: 1", false},
      {"right-to-left override", "7\u202E8", false},
      {"dot", ".", false},
      {"two dots", "..", false},
      {"129 characters", std::string(129, 'a'), false},
      {"fraction", 7.5, false},
      {"array", Json::array({7}), false},
      {"object", Json{{"id", 7}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    stub_.clear_requests();
    write_state(Json{{"node_id", c.id}, {"started_at", nullptr}}.dump());
    stub_.on("GET", "/api/devices/" + http::percent_encode(text_form(c.id)) + "/status",
             answer(200, R"({"status": "online"})"));
    serve_registration();
    ZelvoWorker w(stub_.url(), "tok", {.timings = fast_timings()});
    // A fresh registration is done once its success is logged (the state is written
    // before); stopping at its second request would race the verify answer.
    auto out = run(w, [&] {
      return c.usable ? stub_.requests().size() >= 2 : logs.count("INFO   ✅ 节点 #42 注册成功") > 0;
    });
    EXPECT_TRUE(out.condition_met);
    EXPECT_FALSE(out.failure);
    EXPECT_EQ(logs.count("WARNING   状态文件中的节点ID无效，重新注册: "), c.usable ? 0u : 1u);
    EXPECT_EQ(stub_.requests("POST", "/api/devices/register").size(), c.usable ? 0u : 1u);
    if (!c.usable) {
      EXPECT_EQ(stub_.requests().at(0).path(), "/api/devices/register");
      EXPECT_EQ(state()["node_id"], 42);
    }
  }
}

}  // namespace
}  // namespace zelvo::worker::testing
