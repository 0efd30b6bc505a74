// The task intake: the poll, a handler for each pushed task (fetch, accept, run, report), and
// the results still to be reported, kept in the outbox until the platform has settled them.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/json_fwd.h"
#include "store/outbox.h"

namespace zelvo::executor {
class ComputePool;
}

namespace zelvo::worker {

namespace detail {
struct Core;
}
class Connection;
class HoldBack;

class TaskIntake {
 public:
  TaskIntake(detail::Core& core, Connection& connection, HoldBack& hold_back);
  ~TaskIntake();

  // For a new run on `ex`: the results an earlier run left in the outbox, and the
  // computing threads.
  void begin(const boost::asio::any_io_executor& ex);
  boost::asio::awaitable<void> poll_loop();
  // Waits until every handler has finished or `deadline` has passed.
  boost::asio::awaitable<void> wait_for_handlers(std::chrono::steady_clock::time_point deadline);
  void cancel_handlers();
  // The run is over: joins the computing threads and drops the timer.
  void end();

 private:
  struct Handler;

  boost::asio::awaitable<void> poll_once();
  boost::asio::awaitable<void> handle_pushed_task(Json task_id);
  // Whether a task is in hand: a handler runs for it or its result waits to be reported.
  bool in_hand(const std::string& task) const;
  // Sends a finished task's completion once; returns true when the platform's answer (or,
  // for a lost answer, its record of the task) settles it, which counts it at most once
  // and deletes its outbox record. A result that is to be sent again is kept in unsent_.
  boost::asio::awaitable<bool> report(store::PendingReport report);
  // Sends again the results that wait in unsent_, when their backoff pause is over.
  boost::asio::awaitable<void> report_unsent();
  // Counts a settled task into the totals and logs it.
  void count_task(const std::string& id, double earnings, double duration_seconds);
  // Deletes a settled task's outbox record and forgets it.
  void settle(const store::PendingReport& report);

  detail::Core& core_;
  Connection& connection_;
  HoldBack& hold_back_;
  std::unique_ptr<executor::ComputePool> pool_;     // while a run goes on
  std::optional<boost::asio::steady_timer> wake_;   // wakes wait_for_handlers() as a handler ends
  std::vector<std::shared_ptr<Handler>> handlers_;  // started by the poll, not yet reaped
  // Finished tasks whose completion is still to be settled, by task id text; the outbox
  // under ~/.zelvo holds the same, for the next run.
  std::map<std::string, store::PendingReport> unsent_;
  int report_failures_ = 0;  // failed sends of unsent_ in a row, for their backoff
  std::chrono::steady_clock::time_point report_due_{};
  std::mt19937_64 rng_;
};

}  // namespace zelvo::worker
