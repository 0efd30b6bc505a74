// The CPU-bound workloads. Elapsed times come from the monotonic clock, so a step of the
// wall clock never gives a negative or inflated duration.
#include <algorithm>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/text.h"
#include "executor/executor.h"
#include "executor/hash_chain.h"

namespace zelvo::executor {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::int64_t DEFAULT_ITERATIONS = 1000000;
constexpr double MIN_BURN_SECONDS = 0.1;
constexpr double GENERIC_SECONDS_PER_CHAR = 0.01;
constexpr double GENERIC_MAX_SECONDS = 2.0;
// Steps between two looks at the stop flag: a few milliseconds of work at most.
constexpr std::uint64_t STOP_CHECK_STEPS = 4096;

bool check_due(std::uint64_t step) {
  return step % STOP_CHECK_STEPS == 0;
}

SteadyClock::time_point after(SteadyClock::time_point from, double seconds) {
  return from + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

// The parameters a compute prompt carries; anything but an object is refused.
Json compute_params(const Json& prompt) {
  if (!truthy(prompt)) return Json::object();
  Json params = prompt;
  if (prompt.is_string())
    params = try_parse_json(prompt.get_ref<const std::string&>()).value_or(Json::object());
  if (!params.is_object()) throw ComputeError("计算参数必须是 JSON 对象: " + dump_line(params, false));
  return params;
}

// The number of steps to run under `cap`. Integers are taken as they are (zero and negative
// run nothing); another number only when it exceeds the cap, which then applies.
std::int64_t capped_iterations(const Json* value, std::int64_t cap) {
  if (value == nullptr) return std::min(DEFAULT_ITERATIONS, cap);
  if (value->is_number_integer() && !value->is_number_unsigned())
    return std::min(value->get<std::int64_t>(), cap);
  if (value->is_number_unsigned()) {
    auto n = value->get<std::uint64_t>();
    return n > static_cast<std::uint64_t>(cap) ? cap : static_cast<std::int64_t>(n);
  }
  if (value->is_number_float() && value->get<double>() > static_cast<double>(cap)) return cap;
  throw ComputeError("iterations 必须是整数: " + dump_line(*value, false));
}

Json hash_workload(const Json& params, const StopFlag& stop) {
  const std::int64_t steps = capped_iterations(member(params, "iterations"), HASH_MAX_ITERATIONS);
  const Json* data_member = member(params, "data");
  Json data = data_member ? *data_member : Json("benchmark_data");
  if (!data.is_string()) throw ComputeError("data 必须是文本: " + dump_line(data, false));
  const auto& text = data.get_ref<const std::string&>();

  HashChain chain(text);
  for (std::int64_t i = 0; i < steps; ++i) {
    if (check_due(static_cast<std::uint64_t>(i))) check_stop(stop);
    chain.step(static_cast<std::uint64_t>(i));
  }

  Json out = Json::object();
  out["hash"] = sha256_hex(text);
  out["final_hash"] = std::string(chain.text());
  out["iterations"] = steps;
  return out;
}

Json pi_workload(const Json& params, const StopFlag& stop) {
  const std::int64_t n = capped_iterations(member(params, "iterations"), PI_MAX_ITERATIONS);
  Json out = Json::object();
  if (n <= 0) {
    out["pi_approx"] = 0;
  } else {
    // Summed from 0 in rising order: the order fixes the last bits of the result.
    double sum = 0;
    for (std::int64_t i = 0; i < n; ++i) {
      if (check_due(static_cast<std::uint64_t>(i))) check_stop(stop);
      sum += (i % 2 ? -1.0 : 1.0) / static_cast<double>(2 * i + 1);
    }
    out["pi_approx"] = sum * 4;
  }
  out["iterations"] = n;
  return out;
}

}  // namespace

TaskResult timed_result(Json result, double elapsed, double rate) {
  return {.actual_cost = round_half_even(elapsed * rate, 6),
          .result = std::move(result),
          .duration_seconds = round_half_even(elapsed, 2)};
}

TaskResult do_compute(const Json& prompt, const StopFlag& stop) {
  const double start = monotonic_seconds();
  const Json params = compute_params(prompt);
  const Json* workload_member = member(params, "workload");
  const Json workload = workload_member ? *workload_member : Json("hash");

  Json out;
  if (workload == "hash") {
    out = hash_workload(params, stop);
  } else if (workload == "pi") {
    out = pi_workload(params, stop);
  } else {
    out = Json::object();
    out["message"] = "未知工作负载: " + text_form(workload);
  }
  return timed_result(dump_line(out, false), monotonic_seconds() - start, LOCAL_RATE);
}

TaskResult do_benchmark(const StopFlag& stop, double seconds) {
  const auto start = SteadyClock::now();
  const auto end = after(SteadyClock::now(), seconds);
  HashChain chain("benchmark");
  std::int64_t count = 0;
  while (SteadyClock::now() < end) {
    if (check_due(static_cast<std::uint64_t>(count))) check_stop(stop);
    chain.step();
    ++count;
  }
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();

  Json out = Json::object();
  out["benchmark_type"] = "cpu_hash";
  out["hashes_per_sec"] = round_half_even(static_cast<double>(count) / elapsed, 0);
  out["total_hashes"] = count;
  out["duration_seconds"] = round_half_even(elapsed, 2);
  return timed_result(dump_line(out, false), elapsed, LOCAL_RATE);
}

std::uint64_t burn_cpu(double seconds, const StopFlag& stop) {
  const auto end = after(SteadyClock::now(), std::max(MIN_BURN_SECONDS, seconds));
  HashChain chain("x");
  std::uint64_t index = 0;
  while (SteadyClock::now() < end) {
    if (check_due(index)) check_stop(stop);
    chain.step(index);
    if (++index > BURN_MAX_STEPS) break;
  }
  return index;
}

TaskResult do_generic(const api::Task& task, const StopFlag& stop) {
  const double start = monotonic_seconds();
  const Json& prompt = task.prompt;
  const std::size_t chars = prompt.is_string() ? code_point_count(prompt.get_ref<const std::string&>())
                                               : code_point_count(text_form(prompt));
  burn_cpu(std::min(GENERIC_MAX_SECONDS, GENERIC_SECONDS_PER_CHAR * static_cast<double>(chars)), stop);

  std::string message =
      fmt::format("[完成] 任务#{} 类型: {}", text_form(task.id), text_form(task.type.value_or(nullptr)));
  return timed_result(std::move(message), monotonic_seconds() - start, LOCAL_RATE);
}

}  // namespace zelvo::executor
