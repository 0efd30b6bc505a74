// How the worker's low CPU priority shares the machine: runs the 3 s benchmark workload on
// an event loop that also wakes a timer every 500 ms, the way the heartbeat waits, and
// prints name/value lines:
//   cpu_share     the CPU time the benchmarks got over their wall time (1.0: a whole core)
//   hashes        chain steps the benchmarks managed
//   late_idle_ms  the timer's worst lateness while no workload runs
//   late_busy_ms  its worst lateness while a benchmark holds the loop
//   compute_s     the wall time of the default compute task (500000 chain steps), which
//                 is fixed work and holds the loop for as long as it takes
// bench/worker_priority.sh runs it with and without --low against competing processes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/json.h"
#include "executor/executor.h"
#include "worker/background.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const bool low = argc > 1 && std::strcmp(argv[1], "--low") == 0;
  int nice = 0;
  if (low) nice = zelvo::worker::lower_cpu_priority();

  boost::asio::io_context io;
  boost::asio::steady_timer timer(io);
  bool busy = false;
  int benchmarks_left = 3;
  double late_idle = 0, late_busy = 0;
  long long hashes = 0;
  double bench_cpu = 0, bench_wall = 0;
  const auto begin = Clock::now();

  // The timer stands for the heartbeat's pause; a benchmark starts every other second
  // and holds the loop for 3 s, as a benchmark task does.
  Clock::time_point due = Clock::now() + 500ms;
  std::function<void()> arm = [&] {
    timer.expires_at(due);
    timer.async_wait([&](const boost::system::error_code&) {
      double late = std::chrono::duration<double, std::milli>(Clock::now() - due).count();
      (busy ? late_busy : late_idle) = std::max(busy ? late_busy : late_idle, late);
      busy = false;
      if (Clock::now() - begin > 12s) return;
      if (benchmarks_left > 0 && Clock::now() - begin > 1s) {
        --benchmarks_left;
        boost::asio::post(io, [&] {
          busy = true;
          const double cpu = thread_cpu_seconds();
          const auto start = Clock::now();
          zelvo::executor::TaskResult r = zelvo::executor::do_benchmark();
          bench_cpu += thread_cpu_seconds() - cpu;
          bench_wall += std::chrono::duration<double>(Clock::now() - start).count();
          hashes += zelvo::parse_json(r.result.get<std::string>())["total_hashes"].get<long long>();
        });
      }
      due = Clock::now() + 500ms;
      arm();
    });
  };
  arm();
  io.run();

  std::printf("nice %d\n", nice);
  std::printf("cpu_share %.3f\n", bench_wall > 0 ? bench_cpu / bench_wall : 0.0);
  std::printf("hashes %lld\n", hashes);
  std::printf("late_idle_ms %.1f\n", late_idle);
  std::printf("late_busy_ms %.1f\n", late_busy);
  const auto start = Clock::now();
  zelvo::executor::do_compute("");
  std::printf("compute_s %.2f\n", std::chrono::duration<double>(Clock::now() - start).count());
  return 0;
}
