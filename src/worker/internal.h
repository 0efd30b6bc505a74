// Pieces shared by the worker's translation units; not part of the module's interface.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <spdlog/logger.h>

#include "base/json.h"
#include "worker/activity.h"
#include "worker/progress.h"
#include "worker/worker.h"

namespace zelvo::worker::detail {

// What the parts of one worker share; ZelvoWorker owns it, and only the event loop's thread
// touches it.
struct Core {
  Core(std::string base_url, std::string token, const Options& options);

  ApiClient api;
  const std::string base_url;  // as given, shown in the banner
  const Timings timings;
  const store::Upstream upstream;
  store::Settings settings;  // replaced by a reload
  ProgressRecord progress;   // the node and the totals
  ActivityRecord activity;
  bool running = false;
  bool stop_requested = false;
  double start_time = 0.0;  // wall-clock seconds when start() began
  // Ends the loops without a word: for stop() and the heartbeat's refusal limit.
  std::function<void()> end_loops;
};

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

}  // namespace zelvo::worker::detail
