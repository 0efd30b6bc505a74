#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "base/log.h"
#include "executor/executor.h"
#include "support/http_stub.h"

namespace zelvo::executor {
namespace {

namespace asio = boost::asio;
using test::CannedResponse;
using test::HttpStub;

template <class T>
T run(asio::awaitable<T> work) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return result.get();
}

// The computing threads every test here shares.
ComputePool& pool() {
  static ComputePool shared(2);
  return shared;
}

// `upstream` as the stored login holds it.
TaskResult run_task(Json task, const Json& upstream = nullptr) {
  return run(execute_task(api::Task::read(task), store::read_upstream(upstream), pool()));
}

// Collects what the executor's logger writes while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%v");
    get_logger("zelvo.executor")->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = get_logger("zelvo.executor")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

bool is_simulated(const TaskResult& r, const std::string& model, int length) {
  // The shown time and the reported duration are the same rounding of one reading.
  return r.result == fmt::format("[模拟推理完成] 模型: {} | 输入长度: {}字符 | 耗时: {:.2f}s", model, length,
                                 r.duration_seconds);
}

TEST(ExecuteTask, DispatchesOnExactType) {
  struct Case {
    const char* name;
    Json task;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {"no type is inference", Json{{"id", 1}, {"model", "m"}}, "[模拟推理完成] 模型: m | 输入长度: 0字符"},
      {"inference", Json{{"id", 1}, {"type", "inference"}, {"prompt", "abc"}},
       "[模拟推理完成] 模型:  | 输入长度: 3字符"},
      {"chat", Json{{"id", 1}, {"type", "chat"}, {"model", "m"}, {"prompt", "你好"}},
       "[模拟推理完成] 模型: m | 输入长度: 2字符"},
      {"compute", Json{{"id", 1}, {"type", "compute"}, {"prompt", R"({"workload": "pi", "iterations": 1})"}},
       R"({"pi_approx": 4.0, "iterations": 1})"},
      {"letter case differs", Json{{"id", 5}, {"type", "Compute"}, {"prompt", "[1]"}},
       "[完成] 任务#5 类型: Compute"},
      {"null type", Json{{"id", 6}, {"type", nullptr}}, "[完成] 任务#6 类型: None"},
      {"other type", Json{{"id", 7}, {"type", "render"}}, "[完成] 任务#7 类型: render"},
      // A prompt that is not text is used as its JSON text.
      {"object prompt", Json{{"type", "chat"}, {"model", "m"}, {"prompt", Json{{"a", 1}}}},
       "[模拟推理完成] 模型: m | 输入长度: 8字符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskResult r = run_task(c.task);
    ASSERT_TRUE(r.result.is_string());
    EXPECT_EQ(r.result.get<std::string>().rfind(c.expected_prefix, 0), 0u) << r.result;
  }
}

TEST(ExecuteTask, ComputeFailuresReachTheCaller) {
  EXPECT_THROW(run_task(Json{{"type", "compute"}, {"prompt", "[1, 2]"}}), ComputeError);
  EXPECT_THROW(run_task(Json{{"type", "compute"}, {"prompt", R"({"data": 5})"}}), ComputeError);
}

// A task measures for BENCHMARK_SECONDS; the result has the same shape after a shorter run.
TEST(ExecuteTask, BenchmarkResultText) {
  TaskResult r = do_benchmark(NEVER_STOPPED, 0.2);
  const std::string text = r.result.get<std::string>();
  static const std::regex shape(
      R"(\{"benchmark_type": "cpu_hash", "hashes_per_sec": [0-9]+\.0, "total_hashes": [0-9]+, "duration_seconds": [0-9.]+\})");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
  Json inner = parse_json(text);
  EXPECT_EQ(inner["duration_seconds"].get<double>(), r.duration_seconds);
  EXPECT_GE(r.duration_seconds, 0.2);  // the loop runs until its time has passed
  EXPECT_GT(inner["total_hashes"].get<std::int64_t>(), 0);
  EXPECT_NEAR(r.actual_cost, r.duration_seconds * LOCAL_RATE, 0.005 * LOCAL_RATE + 1e-6);
}

class Upstream : public ::testing::Test {
 protected:
  Json config(const std::string& url_suffix = "") const {
    return Json{
        {"url", stub.url() + url_suffix}, {"key", "k-123"}, {"models", Json{{"gpt-x", "real-model"}}}};
  }
  TaskResult infer(Json model, Json prompt, const Json& upstream) {
    return run(do_inference(std::move(model), std::move(prompt), store::read_upstream(upstream), pool()));
  }

  HttpStub stub;
  LogCapture log;
};

TEST_F(Upstream, ForwardsTheMappedModelAndReturnsTheReply) {
  stub.on("POST", "/v1/chat/completions",
          CannedResponse::json(
              200, R"({"choices": [{"message": {"role": "assistant", "content": "hi there"}}]})"));
  TaskResult r =
      run_task(Json{{"type", "chat"}, {"model", "gpt-x"}, {"prompt", "你好, upstream"}}, config("//"));

  EXPECT_EQ(r.result, "hi there");
  auto sent = stub.requests("POST", "/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/chat/completions");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer k-123");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  Json body = parse_json(sent[0].body);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "max_tokens"}));
  EXPECT_EQ(body["model"], "real-model");
  EXPECT_EQ(dump_line(body["messages"], false), R"([{"role": "user", "content": "你好, upstream"}])");
  EXPECT_EQ(body["max_tokens"], 512);
  EXPECT_EQ(log.text(), "");
}

TEST_F(Upstream, ModelNameAndPromptAsSent) {
  stub.on("POST", "/v1/chat/completions",
          CannedResponse::json(200, R"({"choices": [{"message": {"content": "ok"}}]})"));
  struct Case {
    Json model, prompt, upstream;
    std::string sent_model, sent_content;
  };
  Json no_models = Json{{"url", stub.url()}, {"key", "k"}};
  const Case cases[] = {
      {"other", "hi", config(), "other", "hi"},
      {"gpt-x", "", config(), "real-model", "hello"},
      {"gpt-x", "hi", no_models, "gpt-x", "hi"},
  };
  for (const auto& c : cases) {
    stub.clear_requests();
    EXPECT_EQ(infer(c.model, c.prompt, c.upstream).result, "ok");
    auto sent = stub.requests();
    ASSERT_EQ(sent.size(), 1u);
    Json body = parse_json(sent[0].body);
    EXPECT_EQ(body["model"], c.sent_model);
    EXPECT_EQ(body["messages"][0]["content"], c.sent_content);
  }
}

TEST_F(Upstream, OutcomesOfAnswers) {
  struct Case {
    const char* name;
    CannedResponse response;
    Json expected;  // null: simulated
    bool warned;
  };
  CannedResponse dropped;
  dropped.close_without_answer = true;
  const Case cases[] = {
      {"401 is simulated silently", CannedResponse::json(401, R"({"error": "bad key"})"), nullptr, false},
      {"500 is simulated silently", CannedResponse::json(500, "oops"), nullptr, false},
      {"empty choices", CannedResponse::json(200, R"({"choices": []})"), nullptr, true},
      {"not json", CannedResponse::json(200, "<html>"), nullptr, true},
      {"not an object", CannedResponse::json(200, "[1]"), nullptr, true},
      {"choices is text", CannedResponse::json(200, R"({"choices": "abc"})"), nullptr, true},
      {"message is text", CannedResponse::json(200, R"({"choices": [{"message": "x"}]})"), nullptr, true},
      {"dropped connection", dropped, nullptr, true},
      {"no choices", CannedResponse::json(200, "{}"), "", false},
      {"no content", CannedResponse::json(200, R"({"choices": [{"message": {}}]})"), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub.on("POST", "/v1/chat/completions", c.response);
    const std::string before = log.text();
    TaskResult r = infer("gpt-x", "prompt", config());
    if (c.expected.is_null()) {
      EXPECT_TRUE(is_simulated(r, "gpt-x", 6)) << r.result;
    } else {
      EXPECT_EQ(r.result, c.expected);
    }
    const std::string logged = log.text().substr(before.size());
    if (c.warned) {
      EXPECT_EQ(logged.rfind("上游API调用失败: ", 0), 0u) << logged;
    } else {
      EXPECT_EQ(logged, "");
    }
  }
}

TEST_F(Upstream, NullContentGivesNullResult) {
  stub.on("POST", "/v1/chat/completions",
          CannedResponse::json(200, R"({"choices": [{"message": {"content": null}}]})"));
  EXPECT_TRUE(infer("gpt-x", "prompt", config()).result.is_null());
}

TEST_F(Upstream, MissingMessageIsAnEmptyReplyAtTheUpstreamRate) {
  CannedResponse slow = CannedResponse::json(200, R"({"choices": [{"index": 0}]})");
  slow.delay = std::chrono::milliseconds(300);
  stub.on("POST", "/v1/chat/completions", slow);
  TaskResult r = infer("gpt-x", "prompt", config());
  EXPECT_EQ(r.result, "");
  // Both figures are rounded from one elapsed time; the simulated rate would be 2.5 times lower.
  EXPECT_GE(r.duration_seconds, 0.3);
  EXPECT_NEAR(r.actual_cost, r.duration_seconds * UPSTREAM_RATE, 0.005 * UPSTREAM_RATE + 1e-6);
}

TEST_F(Upstream, RefusedConnectionIsSimulatedWithAWarning) {
  Json upstream = config();
  upstream["url"] = "http://127.0.0.1:1";
  TaskResult r = infer("gpt-x", "prompt", upstream);
  EXPECT_TRUE(is_simulated(r, "gpt-x", 6)) << r.result;
  EXPECT_EQ(log.text().rfind("上游API调用失败: ", 0), 0u) << log.text();
}

TEST_F(Upstream, CancellationEndsTheCallWithoutSimulating) {
  CannedResponse slow = CannedResponse::json(200, R"({"choices": [{"message": {"content": "late"}}]})");
  slow.delay = std::chrono::milliseconds(1500);
  stub.on("POST", "/v1/chat/completions", slow);

  asio::io_context io;
  asio::cancellation_signal cancel;
  std::exception_ptr error;
  std::optional<TaskResult> result;
  asio::co_spawn(io, do_inference("gpt-x", "prompt", store::read_upstream(config()), pool()),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, TaskResult r) {
                   error = e;
                   if (!e) result = r;
                 }));
  asio::steady_timer timer(io, std::chrono::milliseconds(100));
  timer.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  io.run();

  ASSERT_FALSE(result.has_value()) << result->result;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_EQ(log.text(), "");
}

TEST_F(Upstream, SettingsThatAreNotUsable) {
  stub.on("POST", "/v1/chat/completions",
          CannedResponse::json(200, R"({"choices": [{"message": {"content": "ok"}}]})"));
  struct Case {
    const char* name;
    Json upstream;
    bool warned;
  };
  const Case cases[] = {
      {"none", nullptr, false},
      {"empty", Json::object(), false},
      {"empty key", Json{{"url", stub.url()}, {"key", ""}}, false},
      {"no url", Json{{"key", "k"}}, false},
      {"models not an object", Json{{"url", stub.url()}, {"key", "k"}, {"models", Json::array()}}, true},
      {"url not text", Json{{"url", 5}, {"key", "k"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = log.text();
    TaskResult r = infer("gpt-x", "prompt", c.upstream);
    EXPECT_TRUE(is_simulated(r, "gpt-x", 6)) << r.result;
    EXPECT_EQ(log.text().size() > before.size(), c.warned) << log.text();
  }
  EXPECT_TRUE(stub.requests().empty());
}

// Simulation: 0.01 s per character, at least 0.5 s; half of it burned on the thread (or
// fewer when the step cap comes first), the rest above 0.5 s spent suspended.
TEST(SimulatedInference, DurationsFollowThePromptLength) {
  TaskResult empty = run(do_inference("m", "", {}, pool()));
  EXPECT_TRUE(is_simulated(empty, "m", 0)) << empty.result;
  EXPECT_LT(empty.duration_seconds, 0.25 + 1.0);
  EXPECT_NEAR(empty.actual_cost, empty.duration_seconds * SIMULATED_RATE, 0.005 * SIMULATED_RATE + 1e-6);

  TaskResult hundred = run(do_inference("m", std::string(100, 'x'), {}, pool()));
  EXPECT_TRUE(is_simulated(hundred, "m", 100)) << hundred.result;
  EXPECT_GE(hundred.duration_seconds, 0.5);
  EXPECT_LT(hundred.duration_seconds, 1.0 + 1.5);
}

TEST(SimulatedInference, SuspensionLetsOtherWorkRun) {
  asio::io_context io;
  bool inference_done = false;
  bool other_ran_meanwhile = false;
  asio::co_spawn(io, do_inference("m", std::string(100, 'x'), {}, pool()),
                 [&](std::exception_ptr, TaskResult) { inference_done = true; });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
        co_await timer.async_wait(asio::use_awaitable);
        other_ran_meanwhile = !inference_done;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(inference_done);
  EXPECT_TRUE(other_ran_meanwhile);
}

}  // namespace
}  // namespace zelvo::executor
