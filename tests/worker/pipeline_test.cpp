// A task's road after the work is done: the result kept on disk until the platform has it,
// a lost or refused answer settled by the platform's record, one handler per task id, and
// nothing accepted once a stop has come.
#include <atomic>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/outbox.h"
#include "worker/worker.h"
#include "worker_harness.h"

namespace zelvo::worker::testing {
namespace {

using test::CannedResponse;
using test::RecordedRequest;
using ::testing::HasSubstr;

CannedResponse answer(int status, const Json& body) {
  return CannedResponse::json(status, body.dump());
}

const char* const STATE = R"({"node_id": 7, "tasks_completed": 7, "total_earned": 1.5})";

class PipelineTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    write_state(STATE);
    stub_.on("GET", "/api/devices/7/status", answer(200, {{"status", "online"}}));
    stub_.on("POST", "/api/devices/7/heartbeat", answer(200, Json::object()));
    stub_.on("POST", "/api/tasks/5/accept", answer(200, Json::object()));
  }
  // Lists task 5 until a completion of it has arrived.
  void list_task_until_completed(Json tasks = Json::array({{{"id", 5}}})) {
    stub_.on("GET", "/api/tasks/pool/assigned/7", [this, tasks](const RecordedRequest&) {
      bool reported = !stub_.requests("POST", "/api/tasks/5/complete").empty();
      return answer(200, {{"tasks", reported ? Json::array() : tasks}});
    });
  }
  std::filesystem::path record() const { return home_.path() / ".zelvo/outbox/task-5.json"; }
  std::vector<std::string> warnings() const { return logs_.starting("WARNING"); }
};

const Json TASK = {{"id", 5}, {"type", "compute"}, {"prompt", R"({"iterations": 3})"}};

// A list that names one task many times starts one handler for it, which runs it once.
TEST_F(PipelineTest, ATaskListedManyTimesRunsOnce) {
  list_task_until_completed(Json::array({{{"id", 5}}, {{"id", 5}}, {{"id", "5"}}, {{"id", 5}}}));
  stub_.on("GET", "/api/tasks/5", answer(200, TASK));
  CannedResponse slow = answer(200, {{"earnings", 0.25}});
  slow.delay = std::chrono::milliseconds(300);  // many polls list it meanwhile
  stub_.on("POST", "/api/tasks/5/complete", slow);
  ZelvoWorker w(stub_.url(), "tok", {.timings = fast_timings()});
  run(w, [&] { return w.tasks_completed() == 8 && count("GET", "/api/tasks/pool/assigned/7") >= 20; });
  EXPECT_EQ(count("GET", "/api/tasks/5"), 1u);
  EXPECT_EQ(count("POST", "/api/tasks/5/accept"), 1u);
  EXPECT_EQ(count("POST", "/api/tasks/5/complete"), 1u);
  EXPECT_EQ(state()["tasks_completed"], 8);
  EXPECT_DOUBLE_EQ(state()["total_earned"].get<double>(), 1.75);
}

// A completion whose answer is lost, refused or failing: the platform's record decides, the
// task counts at most once, the result is kept until then, and each outcome is one warning.
TEST_F(PipelineTest, CompletionsAreSettledByThePlatformsRecord) {
  CannedResponse dropped;
  dropped.close_without_answer = true;
  struct Case {
    const char* name;
    std::vector<CannedResponse> completes;  // the answers in turn; the last one repeats
    CannedResponse record;                  // GET /api/tasks/5 after a failed completion
    long long counted;
    double total;
    std::string warning;  // how the single warning begins
  };
  const Json completed_here = {{"id", 5}, {"status", "completed"}, {"node_id", 7}, {"earnings", 0.3}};
  const Case cases[] = {
      {"answer lost, paid here",
       {dropped},
       answer(200, completed_here),
       8,
       1.8,
       "WARNING ⚠️ 任务 #5 上报未成功 "
       "(服务器未应答就断开了连接)，平台已记为本节点完成，收益按任务记录计: "
       "¥0.3000"},
      {"answer lost, reward only",
       {dropped},
       answer(200,
              {{"id", 5}, {"status", "completed"}, {"node_id", 7}, {"earnings", nullptr}, {"reward", 0.2}}),
       8,
       1.7,
       "WARNING ⚠️ 任务 #5 上报未成功"},
      {"already completed here",
       {answer(409, {{"detail", "任务已完成"}})},
       answer(200, completed_here),
       8,
       1.8,
       "WARNING ⚠️ 任务 #5 上报未成功 (任务已完成)"},
      {"completed by another node",
       {answer(409, {{"detail", "任务已完成"}})},
       answer(200, {{"id", 5}, {"status", "completed"}, {"node_id", 9}}),
       7,
       1.5,
       "WARNING ⚠️ 任务 #5 已由其他节点 (9) 处理，结果已丢弃"},
      {"task gone",
       {answer(404, {{"detail", "任务不存在"}})},
       answer(404, {{"detail", "任务不存在"}}),
       7,
       1.5,
       "WARNING ⚠️ 任务 #5 在平台上已不存在，结果已丢弃"},
      {"refused",
       {answer(422, {{"detail", "bad result"}})},
       answer(200, {{"id", 5}, {"status", "accepted"}, {"node_id", 7}}),
       7,
       1.5,
       "WARNING ⚠️ 任务 #5 结果被平台拒绝，已丢弃: bad result"},
      {"down, then paid",
       {answer(503, {{"detail", "维护中"}}), answer(200, {{"earnings", 0.5}})},
       answer(200, {{"id", 5}, {"status", "accepted"}, {"node_id", 7}}),
       8,
       2.0,
       "WARNING ⚠️ 任务 #5 结果上报失败，1s后重试: 维护中"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    stub_.clear_requests();
    write_state(STATE);
    std::filesystem::remove_all(home_.path() / ".zelvo/outbox");
    auto sent = std::make_shared<std::atomic<size_t>>(0);
    stub_.on("POST", "/api/tasks/5/complete", [c, sent](const RecordedRequest&) {
      return c.completes[std::min(sent->fetch_add(1), c.completes.size() - 1)];
    });
    auto looked = std::make_shared<std::atomic<int>>(0);
    stub_.on("GET", "/api/tasks/5", [c, looked, task = TASK](const RecordedRequest&) {
      return ++*looked == 1 ? answer(200, task) : c.record;
    });
    list_task_until_completed();
    ZelvoWorker w(stub_.url(), "tok", {.timings = fast_timings()});
    run(w, [&] {
      return !std::filesystem::exists(record()) && logs.count("WARNING") >= 1 &&
             (c.counted == 7 || w.tasks_completed() == c.counted);
    });
    EXPECT_EQ(state()["tasks_completed"], c.counted);
    EXPECT_NEAR(state()["total_earned"].get<double>(), c.total, 1e-9);
    EXPECT_EQ(w.tasks_completed(), c.counted);
    auto lines = logs.starting("WARNING");
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(lines[0].rfind(c.warning, 0), 0u) << lines[0];
    // The client never sends a completion again on its own: one per answer the worker saw.
    EXPECT_EQ(count("POST", "/api/tasks/5/complete"), c.completes.size());
    EXPECT_FALSE(std::filesystem::exists(record()));
  }
}

// A worker that ended after computing, before the platform had its result, reports it
// from the outbox when it starts again, before it asks for new tasks.
TEST_F(PipelineTest, ARestartedWorkerReportsItsOutboxBeforeItsFirstPoll) {
  store::save_report({Json(5), store::NodeId(Json(7)), 0.01, Json("done"), 2.5});
  std::filesystem::create_directories(home_.path() / ".zelvo/outbox");
  std::ofstream(home_.path() / ".zelvo/outbox/task-6.json") << R"({"task_id": 6, "actual_)";  // torn
  struct stat st {};
  ASSERT_EQ(::stat(record().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((home_.path() / ".zelvo/outbox").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(store::count_reports(), 2u);

  stub_.on("POST", "/api/tasks/5/complete", answer(200, {{"earnings", 0.5}}));
  stub_.on("GET", "/api/tasks/pool/assigned/7", answer(200, {{"tasks", Json::array()}}));
  ZelvoWorker w(stub_.url(), "tok", {.timings = fast_timings()});
  run(w, [&] { return count("GET", "/api/tasks/pool/assigned/7") >= 1; });

  auto requests = stub_.requests();
  auto first = [&](const std::string& path) {
    return std::find_if(requests.begin(), requests.end(),
                        [&](const RecordedRequest& r) { return r.path() == path; });
  };
  ASSERT_NE(first("/api/tasks/5/complete"), requests.end());
  EXPECT_LT(first("/api/tasks/5/complete"), first("/api/tasks/pool/assigned/7"));
  EXPECT_EQ(Json::parse(first("/api/tasks/5/complete")->body),
            (Json{{"actual_cost", 0.01}, {"result", "done"}, {"duration_seconds", 2.5}}));
  EXPECT_EQ(count("GET", "/api/tasks/5"), 0u);  // nothing computed again
  EXPECT_EQ(state()["tasks_completed"], 8);
  EXPECT_DOUBLE_EQ(state()["total_earned"].get<double>(), 2.0);
  EXPECT_FALSE(std::filesystem::exists(record()));
  // The torn record is named once and left for a look.
  EXPECT_EQ(warnings().size(), 1u);
  EXPECT_THAT(warnings()[0], HasSubstr("task-6.json"));
  EXPECT_EQ(store::count_reports(), 1u);
}

// A result that the platform cannot take yet stays on disk through the end of the run,
// and a re-offered task with a kept result is reported, not computed again.
TEST_F(PipelineTest, AResultOutlivesAnOutageAndARestart) {
  stub_.on("GET", "/api/tasks/5", answer(200, TASK));
  stub_.on("POST", "/api/tasks/5/complete", answer(502, {{"detail", "网关错误"}}));
  stub_.on("GET", "/api/tasks/pool/assigned/7", answer(200, {{"tasks", Json::array({{{"id", 5}}})}}));
  {
    ZelvoWorker w(stub_.url(), "tok", {.timings = fast_timings()});
    run(w, [&] { return count("POST", "/api/tasks/5/complete") >= 3; });
    EXPECT_EQ(w.tasks_completed(), 7);
  }
  EXPECT_TRUE(std::filesystem::exists(record()));
  EXPECT_EQ(count("POST", "/api/tasks/5/accept"), 1u);  // listed again, not taken again
  EXPECT_EQ(state()["tasks_completed"], 7);

  stub_.clear_requests();
  stub_.on("POST", "/api/tasks/5/complete", answer(200, {{"earnings", 0.5}}));
  list_task_until_completed();
  ZelvoWorker again(stub_.url(), "tok", {.timings = fast_timings()});
  run(again, [&] { return again.tasks_completed() == 8 && count("GET", "/api/tasks/pool/assigned/7") >= 3; });
  EXPECT_EQ(count("GET", "/api/tasks/5"), 0u);
  EXPECT_EQ(count("POST", "/api/tasks/5/complete"), 1u);
  EXPECT_EQ(state()["tasks_completed"], 8);
  EXPECT_FALSE(std::filesystem::exists(record()));
}

// After the stop signal a handler that has not accepted its task yet leaves it alone.
TEST_F(PipelineTest, AStopTakesNoNewTask) {
  CannedResponse slow = answer(200, TASK);
  slow.delay = std::chrono::milliseconds(300);
  stub_.on("GET", "/api/tasks/5", slow);
  stub_.on("GET", "/api/tasks/pool/assigned/7", answer(200, {{"tasks", Json::array({{{"id", 5}}})}}));
  ZelvoWorker w(stub_.url(), "tok", {.timings = fast_timings()});
  auto out = run(w, [&] { return count("GET", "/api/tasks/5") == 1; });
  EXPECT_FALSE(out.failure);
  EXPECT_TRUE(logs_.has("INFO   类型: compute | 模型: "));
  EXPECT_EQ(count("POST", "/api/tasks/5/accept"), 0u);
  EXPECT_TRUE(logs_.has("INFO ⏹ 正在停止，不再接受任务 #5"));
}

// A long list costs the worker no more than the entries it looks at.
TEST_F(PipelineTest, ALongListStartsOnlyWhatFits) {
  std::string list = R"({"tasks": [)";
  for (int i = 0; i < 200000; ++i) list += R"({"id": 5},)";
  list += R"({"id": 6}, {"id": 7}]})";
  // Listed once, so that a task that finished early on a slow machine is not started again.
  stub_.on("GET", "/api/tasks/pool/assigned/7", [this, list](const RecordedRequest&) {
    bool first = stub_.requests("GET", "/api/tasks/pool/assigned/7").size() <= 1;
    return CannedResponse::json(200, first ? list : R"({"tasks": []})");
  });
  for (const char* id : {"5", "6", "7"}) stub_.on("GET", std::string("/api/tasks/") + id, answer(200, TASK));
  stub_.on("POST", "/api/tasks/5/complete", answer(200, {{"earnings", 0.25}}));
  ZelvoWorker w(stub_.url(), "tok", {.timings = fast_timings()});
  run(w, [&] { return count("GET", "/api/tasks/7") == 1; });
  EXPECT_TRUE(logs_.has("INFO 📦 收到 200002 个推送任务！(已并行 0/3)"));
  EXPECT_EQ(count("GET", "/api/tasks/5"), 1u);
  EXPECT_EQ(count("GET", "/api/tasks/6"), 1u);
}

}  // namespace
}  // namespace zelvo::worker::testing
