// The task executor: turns one task into a result text, a cost and a duration.
#pragma once

#include <cstdint>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>

#include "api/records.h"
#include "base/json_fwd.h"
#include "executor/pool.h"
#include "store/files.h"

namespace zelvo::executor {

// The outcome of one execution, reported to the platform as it is.
using TaskResult = api::Completion;

// A compute task whose parameters cannot be used. Reaches the caller of execute_task.
class ComputeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Cost per second of elapsed time.
inline constexpr double LOCAL_RATE = 0.0001;      // compute, benchmark, generic
inline constexpr double UPSTREAM_RATE = 0.0005;   // inference answered upstream
inline constexpr double SIMULATED_RATE = 0.0002;  // simulated inference

inline constexpr std::int64_t HASH_MAX_ITERATIONS = 500000;
inline constexpr std::int64_t PI_MAX_ITERATIONS = 100000;
inline constexpr std::uint64_t BURN_MAX_STEPS = 500000;  // the burn stops once the index passes it
inline constexpr double BENCHMARK_SECONDS = 3.0;         // how long a benchmark task measures

// A result with the cost of `elapsed` seconds at `rate` (6 decimals) and the duration (2 decimals).
TaskResult timed_result(Json result, double elapsed, double rate);

// The workloads run on the calling thread and look at `stop` every few thousand steps:
// once it is set they end by check_stop's aborted-operation error.

// A SHA-256 chain or the Leibniz series, chosen by the task's prompt (a JSON text, usually).
// Throws ComputeError for parameters it cannot use.
TaskResult do_compute(const Json& prompt, const StopFlag& stop = NEVER_STOPPED);
// SHA-256 throughput over `seconds`: always BENCHMARK_SECONDS for a task; tests measure less.
TaskResult do_benchmark(const StopFlag& stop = NEVER_STOPPED, double seconds = BENCHMARK_SECONDS);
// A short stretch of CPU work sized by the task's prompt, for task types without a workload.
TaskResult do_generic(const api::Task& task, const StopFlag& stop = NEVER_STOPPED);
// Chained SHA-256 work on this thread for max(0.1, seconds), but at most 500001 steps.
// Returns the number of steps done.
std::uint64_t burn_cpu(double seconds, const StopFlag& stop = NEVER_STOPPED);

// Forwards the prompt to the upstream chat service when `upstream` is enabled, else (and
// whenever forwarding fails) simulates a reply, whose CPU part runs on `pool`. Never fails
// on its own.
boost::asio::awaitable<TaskResult> do_inference(Json model, Json prompt, store::Upstream upstream,
                                                ComputePool& pool);

// Runs one task: dispatches on its kind to inference or a workload; the workloads run on
// `pool`. `upstream` is the stored upstream settings.
boost::asio::awaitable<TaskResult> execute_task(api::Task task, store::Upstream upstream, ComputePool& pool);

}  // namespace zelvo::executor
