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

// The same id as one path segment: an ordinary id keeps its bytes, anything else is
// percent-encoded so that a "/", "?" or line end from the platform cannot change the request.
inline std::string id_segment(const Json& id) {
  return http::percent_encode(text_form(id));
}

// Whether a stored node id is one the platform could have issued: a JSON integer, or a
// string of 1 to 128 characters among A-Z a-z 0-9 . _ ~ -.
bool is_plain_id(const Json& id);

boost::asio::awaitable<void> pause(std::chrono::steady_clock::duration d);

// The cause of a failed step as the worker's WARNING lines show it. Every such line takes
// it from here, so a richer description of connection failures shows everywhere at once.
std::string failure_cause(const std::exception_ptr& failure);

}  // namespace detail
}  // namespace zelvo::worker
