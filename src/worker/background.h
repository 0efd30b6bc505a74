// How the worker stays out of the way of the machine's other work: the lowest CPU priority
// for the threads that run the workloads, and a rule that tells when the machine is busy.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>

namespace zelvo::worker {

// Lowers the calling thread to the lowest CPU priority (nice 19) unless it is already
// there; an unprivileged process cannot raise it again. Linux keeps the nice value per
// thread, so threads started earlier keep theirs and threads started later inherit it.
// Returns the nice value in force afterwards.
int lower_cpu_priority();

// Puts the calling thread at nice 19 and in the idle scheduling class, where it gets the CPU
// only when nothing else wants it. For the computing threads only: the event loop's thread
// keeps its normal priority so that heartbeats and replies never wait behind other programs.
void lower_compute_priority();

// Whether the machine runs on battery, from the power supplies under `root`
// (/sys/class/power_supply): true when at least one supply reports and none reports
// outside power (a mains or USB supply online, or a battery charging or full). A machine
// without reporting supplies, a desktop, never runs on battery.
bool on_battery(const std::filesystem::path& root = "/sys/class/power_supply");

// The local time of day in minutes after midnight.
int local_minute_of_day();

// The share of the machine's CPU that processes other than this one use, over a sliding
// window, from samples of the machine's counters (/proc/stat) and of this process's own
// CPU time (/proc/self/stat). Tests give it files of their own.
class IdleRule {
 public:
  using Clock = std::chrono::steady_clock;

  explicit IdleRule(std::filesystem::path system_stat = "/proc/stat",
                    std::filesystem::path own_stat = "/proc/self/stat",
                    Clock::duration window = std::chrono::minutes(1));

  // Takes a sample at `now` and answers the percent (0 to 100, all processors together)
  // of CPU time that other processes used since the oldest sample within the window.
  // nullopt until a second sample exists, and when the counters cannot be read.
  std::optional<double> others_busy_percent(Clock::time_point now = Clock::now());

 private:
  struct Sample {
    Clock::time_point at;
    double total = 0;
    double idle = 0;
    double own = 0;
  };

  std::filesystem::path system_stat_;
  std::filesystem::path own_stat_;
  Clock::duration window_;
  std::deque<Sample> samples_;  // oldest first; the first one may be older than the window
};

}  // namespace zelvo::worker
