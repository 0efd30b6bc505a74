// Pieces shared by the worker's translation units; not part of the module's interface.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <spdlog/logger.h>

#include "base/http.h"
#include "base/json.h"
#include "worker/worker.h"

namespace zelvo::worker {

// One task handler started by the poll loop.
struct ZelvoWorker::Handler {
  std::string task;  // the task's id text
  bool done = false;
  boost::asio::cancellation_signal cancel;
};

namespace detail {

spdlog::logger& log();

// A node or task id as it goes into a log line: decimal digits for a number, the text
// itself for a string.
inline std::string id_text(const Json& id) {
  return text_form(id);
}

boost::asio::awaitable<void> pause(std::chrono::steady_clock::duration d);

// The cause of a failed step as the worker's WARNING lines show it. Every such line takes
// it from here, so a richer description of connection failures shows everywhere at once.
std::string failure_cause(const std::exception_ptr& failure);

}  // namespace detail
}  // namespace zelvo::worker
