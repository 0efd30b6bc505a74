// The computing threads: results come back to the awaiting event loop, no more jobs run at
// once than the pool has threads, and cancellation reaches a running or queued job.
#include "executor/pool.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "base/async.h"
#include "executor/executor.h"

namespace zelvo::executor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ComputePool, RunsJobsOffTheLoopAndAtMostOnePerThread) {
  ComputePool pool(2);
  asio::io_context io;
  const auto loop_thread = std::this_thread::get_id();
  std::atomic<int> active{0}, most{0};
  int resumed_on_loop = 0, ran_off_loop = 0, sum = 0;
  for (int i = 0; i < 6; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto [value, thread] = co_await pool.run<std::pair<int, std::thread::id>>([&, i](const StopFlag&) {
            int now = ++active;
            for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            std::this_thread::sleep_for(20ms);
            --active;
            return std::pair(i, std::this_thread::get_id());
          });
          sum += value;  // only the loop's thread touches these
          ran_off_loop += thread != loop_thread;
          resumed_on_loop += std::this_thread::get_id() == loop_thread;
        },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(sum, 0 + 1 + 2 + 3 + 4 + 5);
  EXPECT_EQ(ran_off_loop, 6);
  EXPECT_EQ(resumed_on_loop, 6);
  EXPECT_EQ(most, 2);  // both threads busy at once, never a third job
}

TEST(ComputePool, CancellationStopsARunningJobAndSkipsAQueuedOne) {
  ComputePool pool(1);
  asio::io_context io;
  asio::cancellation_signal cancel_running, cancel_queued;
  std::atomic<bool> queued_started{false};
  std::exception_ptr running_failure, queued_failure;
  asio::co_spawn(io, pool.run<int>([](const StopFlag& stop) {
    for (;;) {  // runs until stopped
      check_stop(stop);
      std::this_thread::yield();
    }
    return 0;
  }),
                 asio::bind_cancellation_slot(cancel_running.slot(),
                                              [&](std::exception_ptr e, int) { running_failure = e; }));
  asio::co_spawn(io, pool.run<int>([&](const StopFlag&) {
    queued_started = true;
    return 1;
  }),
                 asio::bind_cancellation_slot(cancel_queued.slot(),
                                              [&](std::exception_ptr e, int) { queued_failure = e; }));
  asio::steady_timer timer(io, 50ms);
  timer.async_wait([&](auto) {
    cancel_queued.emit(asio::cancellation_type::terminal);
    cancel_running.emit(asio::cancellation_type::terminal);
  });
  io.run();
  EXPECT_TRUE(is_cancellation(running_failure));
  EXPECT_TRUE(is_cancellation(queued_failure));
  EXPECT_FALSE(queued_started);
}

TEST(ComputePool, AFailingJobFailsItsCaller) {
  ComputePool pool(1);
  asio::io_context io;
  auto result =
      asio::co_spawn(io, pool.run<TaskResult>([](const StopFlag& stop) { return do_compute("[1]", stop); }),
                     asio::use_future);
  io.run();
  EXPECT_THROW(result.get(), ComputeError);
}

TEST(ComputePool, SizeFollowsTheParallelLimitAndTheCores) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(pool_size(1), 1u);
  EXPECT_EQ(pool_size(0), 1u);
  EXPECT_EQ(pool_size(3), std::min<std::size_t>(3, cores));
  EXPECT_EQ(pool_size(1000), cores);
}

// A stopped workload ends at its next look at the flag, as a cancellation.
TEST(Workloads, EndAsCancelledOnceStopped) {
  const StopFlag stopped{true};
  struct Case {
    const char* name;
    std::function<void()> run;
  } cases[] = {
      {"hash chain", [&] { do_compute(R"({"iterations": 500000})", stopped); }},
      {"pi", [&] { do_compute(R"({"workload": "pi"})", stopped); }},
      {"benchmark", [&] { do_benchmark(stopped); }},
      {"generic",
       [&] {
         do_generic(api::Task::read(Json{{"prompt", std::string(200, 'x')}}), stopped);
       }},
      {"burn", [&] { burn_cpu(60, stopped); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.run();
      ADD_FAILURE() << "ran to the end";
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
  }
}

}  // namespace
}  // namespace zelvo::executor
