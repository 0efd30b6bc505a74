// The worker's link to the platform: the reconnect count and backoff that the heartbeat and
// the poll share, the outage they measure together, and the heartbeat with its counts.
#pragma once

#include <chrono>
#include <optional>
#include <random>

#include <boost/asio/awaitable.hpp>

namespace zelvo::worker {

namespace detail {
struct Core;
}

class Connection {
 public:
  explicit Connection(detail::Core& core);

  // For a new run: no reconnects, no refusals, no outage.
  void begin();
  boost::asio::awaitable<void> heartbeat_loop();

  // Raises the reconnect count and answers the pause in backoff seconds.
  double next_backoff();
  // Waits `seconds` backoff units.
  boost::asio::awaitable<void> back_off(double seconds) const;
  int reconnect_count() const { return reconnects_; }
  // The platform answered a poll, whatever it said: reconnecting starts again from one.
  void reached() { reconnects_ = 0; }
  // An exchange of the heartbeat or the poll failed, or succeeded: the outage that `status`
  // shows and the log line at its end span from the first failure of either loop to the
  // first success of either.
  void exchange_failed();
  void exchange_succeeded();

  int heartbeat_failures() const { return failures_; }
  // A newly registered node begins without failed heartbeats.
  void forget_heartbeat_failures() { failures_ = 0; }

 private:
  boost::asio::awaitable<void> send_heartbeat();

  detail::Core& core_;
  int reconnects_ = 0;
  // Heartbeats in a row that failed in any way, up to MAX_CONSECUTIVE_ERRORS: what the
  // heartbeat's warning shows.
  int failures_ = 0;
  // Heartbeats in a row that the platform refused (401, 403): MAX_CONSECUTIVE_ERRORS of
  // them end the worker.
  int refusals_ = 0;
  // When the first failed exchange since the last success happened.
  std::optional<std::chrono::steady_clock::time_point> outage_since_;
  std::mt19937_64 rng_;
};

}  // namespace zelvo::worker
