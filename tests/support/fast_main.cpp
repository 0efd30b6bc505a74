// zelvo-fast: the zelvo executable with the worker's waits ten times shorter, built only
// with the tests. End-to-end tests about what the worker does (not how long it waits) run
// it instead of sitting through the production intervals.
//
// Every wait is divided by the same factor, so their order and ratios stay as in
// production: the first poll before the first heartbeat, several polls per heartbeat, a
// backoff that still doubles from one unit. The limits on work that does not get faster
// (a request, the GPU query, the CPU sample, the grace for tasks in hand at a stop) keep
// their production values.
#include "cli/commands.h"
#include "worker/worker.h"

namespace {

zelvo::worker::Timings shorter_waits() {
  constexpr int factor = 10;
  zelvo::worker::Timings t;
  for (auto* wait :
       {&t.heartbeat_interval, &t.watchdog_interval, &t.status_report_interval, &t.poll_interval,
        &t.poll_first_pause, &t.poll_no_node_pause, &t.backoff_unit, &t.heartbeat_record_interval})
    *wait /= factor;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  return zelvo::cli::main(argc, argv, shorter_waits());
}
