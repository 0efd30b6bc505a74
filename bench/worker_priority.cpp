// How the worker's computing threads share the machine with its event loop and with other
// programs: three benchmark tasks run through the executor on the worker's pool (its size
// and priority) while a timer on the event loop wakes every 100 ms, the way the heartbeat
// and the poll wait. Prints name/value lines:
//   pool_threads    computing threads (min(3, cores))
//   late_idle_ms    the timer's worst lateness before any task runs
//   late_busy_ms    its worst lateness while the three benchmarks run
//   one_s           wall time of one benchmark task alone
//   three_s         wall time from starting three benchmark tasks to the last result
//   ratio           three_s / (3 * one_s): 1.0 when they run one after another
//   compute_s       wall time of the default compute task (500000 chain steps) on the pool
// bench/worker_priority.sh runs it alone and beside competing processes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json.h"
#include "executor/executor.h"
#include "worker/background.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

int main() {
  asio::io_context io;
  zelvo::executor::ComputePool pool(zelvo::executor::pool_size(3), zelvo::worker::lower_compute_priority);
  int running = 0;
  bool done = false;
  double late_idle = 0, late_busy = 0, one = 0, three = 0, compute = 0;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        while (!done) {
          const auto due = Clock::now() + 100ms;
          timer.expires_at(due);
          co_await timer.async_wait(asio::use_awaitable);
          const double late = std::chrono::duration<double, std::milli>(Clock::now() - due).count();
          double& worst = running > 0 ? late_busy : late_idle;
          worst = std::max(worst, late);
        }
      },
      asio::detached);

  // Built outside the coroutines: GCC mishandles string-literal initializer lists in them.
  const zelvo::Json benchmark = zelvo::Json::object({{"type", "benchmark"}});
  const zelvo::Json compute_task = zelvo::Json::object({{"type", "compute"}});
  auto task = [&](zelvo::Json t) -> asio::awaitable<void> {
    ++running;
    co_await zelvo::executor::execute_task(zelvo::api::Task::read(t), {}, pool);
    --running;
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer pause(io, 1s);
        co_await pause.async_wait(asio::use_awaitable);
        auto start = Clock::now();
        co_await task(benchmark);
        one = seconds_since(start);
        start = Clock::now();
        int left = 3;
        asio::steady_timer all_done(io, Clock::time_point::max());
        for (int i = 0; i < 3; ++i)
          asio::co_spawn(io, task(benchmark), [&](std::exception_ptr) {
            if (--left == 0) all_done.cancel();
          });
        boost::system::error_code ec;
        co_await all_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        three = seconds_since(start);
        start = Clock::now();
        co_await task(compute_task);
        compute = seconds_since(start);
        done = true;
      },
      asio::detached);
  io.run();

  std::printf("pool_threads %zu\n", pool.size());
  std::printf("late_idle_ms %.1f\n", late_idle);
  std::printf("late_busy_ms %.1f\n", late_busy);
  std::printf("one_s %.2f\n", one);
  std::printf("three_s %.2f\n", three);
  std::printf("ratio %.2f\n", one > 0 ? three / (3 * one) : 0.0);
  std::printf("compute_s %.2f\n", compute);
  return 0;
}
