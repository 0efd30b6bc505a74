// Pieces shared by the worker's translation units; not part of the module's interface.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <spdlog/logger.h>

#include "base/json.h"
#include "worker/worker.h"

namespace zelvo::worker {

// One task handler started by the poll loop.
struct ZelvoWorker::Handler {
  bool done = false;
  boost::asio::cancellation_signal cancel;
};

namespace detail {

spdlog::logger& log();

// A node or task id as it goes into a path or a log line: decimal digits for a number,
// the text itself for a string.
inline std::string id_text(const Json& id) { return text_form(id); }

// The description of a failure, for log lines.
std::string error_text(const std::exception_ptr& failure);

// Whether the failure is the cancellation of an operation.
bool is_cancellation(const std::exception_ptr& failure);

// Whether the coroutine whose state this is has been asked to stop; a failure seen after
// that is passed on. (Take the state with `co_await this_coro::cancellation_state`: a
// nested awaitable would itself throw once cancellation is requested.)
bool cancellation_requested(const boost::asio::cancellation_state& state);

boost::asio::awaitable<void> pause(std::chrono::steady_clock::duration d);

}  // namespace detail
}  // namespace zelvo::worker
