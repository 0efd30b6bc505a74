// Task dispatch and inference: forwarded to the user's upstream chat service when one is
// configured, simulated with timed CPU work and a pause otherwise.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async.h"
#include "base/clock.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "executor/executor.h"

namespace zelvo::executor {

namespace {

namespace asio = boost::asio;

constexpr std::chrono::seconds UPSTREAM_TIMEOUT{120};
constexpr int UPSTREAM_MAX_TOKENS = 512;
constexpr double SIMULATED_SECONDS_PER_CHAR = 0.01;
constexpr double SIMULATED_MIN_SECONDS = 0.5;
constexpr double SIMULATED_MAX_SECONDS = 10.0;

// A reply from upstream that cannot be read.
class UpstreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Json member_or(const Json& obj, std::string_view key, Json fallback) {
  const Json* v = member(obj, key);
  return v ? *v : std::move(fallback);
}

// The prompt as the text to send and to measure. Null counts as no prompt; another value
// that is not text goes as its JSON text.
std::string prompt_text(const Json& prompt) {
  if (prompt.is_string()) return prompt.get<std::string>();
  if (prompt.is_null()) return "";
  return dump_line(prompt, false);
}

// The model as the service knows it.
Json upstream_model(const Json& model, const store::Upstream& upstream) {
  if (!model.is_string()) return model;
  const Json* mapped = member(upstream.models, model.get_ref<const std::string&>());
  return mapped ? *mapped : model;
}

Json reply_content(const std::string& body) {
  Json reply = parse_json(body);
  if (!reply.is_object()) throw UpstreamError("上游响应不是 JSON 对象");
  const Json choices = member_or(reply, "choices", Json::array({Json::object()}));
  if (!choices.is_array()) throw UpstreamError("choices 不是数组");
  if (choices.empty()) throw UpstreamError("choices 为空");
  const Json& first = choices.front();
  if (!first.is_object()) throw UpstreamError("choices[0] 不是对象");
  const Json message = member_or(first, "message", Json::object());
  if (!message.is_object()) throw UpstreamError("message 不是对象");
  return member_or(message, "content", Json(""));
}

// One exchange with the upstream chat service; nullopt for a status other than 200.
asio::awaitable<std::optional<TaskResult>> forward(const Json& model, const std::string& prompt,
                                                   const store::Upstream& upstream) {
  if (!upstream.fault.empty()) throw UpstreamError(upstream.fault);
  const std::string url = zelvo::url::without_trailing_slashes(upstream.url);

  Json body = Json::object();
  body["model"] = upstream_model(model, upstream);
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = prompt.empty() ? std::string("hello") : prompt;
  body["messages"] = Json::array({message});
  body["max_tokens"] = UPSTREAM_MAX_TOKENS;

  http::Request req;
  req.method = "POST";
  req.url = url + "/v1/chat/completions";
  req.headers = {{"Authorization", "Bearer " + upstream.key}, {"Content-Type", "application/json"}};
  req.body = dump_line(body, false);

  const double start = monotonic_seconds();
  http::Response response;
  {
    http::Client client(co_await asio::this_coro::executor, http::Timeouts::all(UPSTREAM_TIMEOUT),
                        /*keep_alive=*/false);
    response = co_await client.request(std::move(req));
    client.close();
  }
  const double elapsed = monotonic_seconds() - start;
  if (response.status != 200) co_return std::nullopt;
  co_return timed_result(reply_content(response.body), elapsed, UPSTREAM_RATE);
}

asio::awaitable<TaskResult> simulate(const Json& model, const std::string& prompt, ComputePool& pool) {
  const double start = monotonic_seconds();
  const auto chars = code_point_count(prompt);
  const double simulated = std::clamp(SIMULATED_SECONDS_PER_CHAR * static_cast<double>(chars),
                                      SIMULATED_MIN_SECONDS, SIMULATED_MAX_SECONDS);
  co_await pool.run<std::uint64_t>(
      [simulated](const StopFlag& stop) { return burn_cpu(simulated / 2, stop); });

  // The pause is measured from the minimum, not from the burned half.
  const double remainder = simulated - SIMULATED_MIN_SECONDS;
  if (remainder > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(
        std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(remainder)));
    co_await timer.async_wait(asio::use_awaitable);
  }

  const double elapsed = monotonic_seconds() - start;
  std::string text = fmt::format("[模拟推理完成] 模型: {} | 输入长度: {}字符 | 耗时: {:.2f}s",
                                 text_form(model), chars, elapsed);
  co_return timed_result(std::move(text), elapsed, SIMULATED_RATE);
}

}  // namespace

asio::awaitable<TaskResult> do_inference(Json model, Json prompt, store::Upstream upstream,
                                         ComputePool& pool) {
  const std::string text = prompt_text(prompt);
  if (upstream.enabled()) {
    Attempt<std::optional<TaskResult>> answered =
        co_await attempt([&] { return forward(model, text, upstream); });
    // A cancelled task ends here rather than going on to the simulation.
    answered.rethrow_if_cancelled();
    if (answered.failure) {
      get_logger("zelvo.executor")->warn("上游API调用失败: {}", error_text(answered.failure));
    } else if (*answered.value) {
      co_return std::move(**answered.value);
    }
  }
  co_return co_await simulate(model, text, pool);
}

asio::awaitable<TaskResult> execute_task(api::Task task, store::Upstream upstream, ComputePool& pool) {
  const api::TaskKind kind = api::kind_of(task);
  if (kind == api::TaskKind::inference)
    co_return co_await do_inference(std::move(task.model), std::move(task.prompt), std::move(upstream), pool);
  std::function<TaskResult(const StopFlag&)> workload;
  if (kind == api::TaskKind::compute)
    workload = [prompt = std::move(task.prompt)](const StopFlag& stop) { return do_compute(prompt, stop); };
  else if (kind == api::TaskKind::benchmark)
    workload = [](const StopFlag& stop) { return do_benchmark(stop); };
  else
    workload = [task = std::move(task)](const StopFlag& stop) { return do_generic(task, stop); };
  co_return co_await pool.run(std::move(workload));
}

}  // namespace zelvo::executor
