// The computing threads: CPU-bound workloads run here, off the event loop, so that the
// network, the timers and every other task keep moving while a computation runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/process.h"

namespace zelvo::executor {

// Set on the event loop's thread when a computation's task is cancelled; the computation
// reads it every few thousand steps.
using StopFlag = std::atomic<bool>;

// A flag that is never set, for computations run outside a pool.
inline const StopFlag NEVER_STOPPED{false};

// Throws the aborted-operation error once `stop` is set, so that a computation cut short
// ends the way any cancelled asynchronous step does.
void check_stop(const StopFlag& stop);

// Computing threads at most min(max_parallel, cores) for a worker that runs up to
// `max_parallel` tasks at once: two computations never share a core and report half a rate.
std::size_t pool_size(int max_parallel);

class ComputePool {
 public:
  // Starts `threads` (at least one) threads; each calls `on_start` first (the worker
  // lowers their priority there).
  explicit ComputePool(std::size_t threads, std::function<void()> on_start = {});
  // Runs what is queued, then joins the threads.
  ~ComputePool();
  ComputePool(const ComputePool&) = delete;
  ComputePool& operator=(const ComputePool&) = delete;

  std::size_t size() const { return threads_.size(); }

  // Runs `job` on a computing thread and resumes the caller on its own executor with what
  // the job returned or threw. Cancelling the caller sets the job's stop flag; a job still
  // queued then never starts. The caller's event loop keeps running until the job is over.
  template <typename T>
  boost::asio::awaitable<T> run(std::function<T(const StopFlag&)> job) {
    namespace asio = boost::asio;
    auto initiate = [this](auto handler, std::function<T(const StopFlag&)> job) {
      auto stop = std::make_shared<StopFlag>(false);
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.assign([stop](asio::cancellation_type) { stop->store(true); });
      auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
      using Handler = decltype(handler);
      auto held = std::make_shared<Handler>(std::move(handler));
      enqueue([stop, held, guard = std::move(guard), job = std::move(job)]() mutable {
        std::exception_ptr failure;
        T value{};
        try {
          check_stop(*stop);
          value = job(*stop);
        } catch (...) {
          failure = std::current_exception();
        }
        asio::post(guard.get_executor(), [held, failure, value = std::move(value)]() mutable {
          std::move (*held)(failure, std::move(value));
        });
        guard.reset();
      });
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
        std::move(initiate), asio::use_awaitable, std::move(job));
  }

  // Runs `job`, blocking work that reads no stop flag (the hardware probes, which wait on
  // tools), on a thread of the pool. Unlike run(), cancelling the caller resumes it at once
  // with the aborted-operation error; the job then still runs to its end (or never starts
  // when it was still queued), and its outcome is dropped without touching the caller's
  // executor, which may be gone by then. A dropped job's blocking tool runs end at once
  // (ToolWatch), so neither the job nor the pool's end waits out their time limits.
  template <typename T>
  boost::asio::awaitable<T> run_abandonable(std::function<T()> job) {
    namespace asio = boost::asio;
    auto initiate = [this](auto handler, std::function<T()> job) {
      using Handler = decltype(handler);
      using Guard = decltype(asio::make_work_guard(asio::get_associated_executor(handler)));
      // The handler with its work guard, taken once: by the job's end or by the
      // cancellation, whichever comes first, from either thread.
      struct Pending {
        std::mutex mutex;
        std::optional<Handler> handler;
        std::optional<Guard> guard;
        std::atomic<bool> dropped{false};
      };
      auto pending = std::make_shared<Pending>();
      auto slot = asio::get_associated_cancellation_slot(handler);
      pending->guard.emplace(asio::make_work_guard(asio::get_associated_executor(handler)));
      pending->handler.emplace(std::move(handler));
      auto deliver = [pending](std::exception_ptr failure, T value) {
        std::unique_lock lock(pending->mutex);
        if (!pending->handler) return;
        Handler h = std::move(*pending->handler);
        Guard guard = std::move(*pending->guard);
        pending->handler.reset();
        pending->guard.reset();
        lock.unlock();
        // The guard ends after the post, so the caller's loop cannot run dry in between.
        asio::post(guard.get_executor(), [h = std::move(h), failure, value = std::move(value)]() mutable {
          std::move(h)(failure, std::move(value));
        });
      };
      if (slot.is_connected())
        slot.assign([pending, deliver](asio::cancellation_type) {
          pending->dropped = true;
          deliver(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)), T{});
        });
      enqueue([this, pending, deliver, job = std::move(job)] {
        {
          std::lock_guard lock(pending->mutex);
          if (!pending->handler) return;  // abandoned before it began
        }
        const ToolWatch watch([this, pending] { return pending->dropped || ending_; });
        try {
          deliver(nullptr, job());
        } catch (...) {
          deliver(std::current_exception(), T{});
        }
      });
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
        std::move(initiate), asio::use_awaitable, std::move(job));
  }

 private:
  void enqueue(std::function<void()> job);
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool closing_ = false;
  std::atomic<bool> ending_{false};  // set as the pool ends: its abandonable jobs are dropped
  std::vector<std::thread> threads_;
};

}  // namespace zelvo::executor
